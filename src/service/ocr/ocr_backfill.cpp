#include "service/ocr/ocr_backfill.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "bridge/watch_updates.hpp"
#include "core/governor/background_mode.hpp"
#include "core/governor/background_phase.hpp"
#include "core/config.hpp"
#include "core/governor/fullscreen_watch.hpp"
#include "core/governor/governor.hpp"
#include "core/log/logger.hpp"
#include "core/ui_events.hpp"
#include "core/unicode_text.hpp"
#include "db/ocr_rows.hpp"
#include "db/photo_lookup.hpp"
#include "db/sql/library_database.hpp"
#include "ocr/ocr_worker_pool.hpp"
#include "ocr/ocr_engine.hpp"
#include "ocr/ocr_hub.hpp"
#include "service/ocr/ocr_search.hpp"
#include "service/ocr/orphan_texts.hpp"

namespace qm::service {
namespace {

constexpr const char* kLog = "quillmere_lib::service::ocr_search";
constexpr std::size_t kRunBatch = 50;

std::atomic<bool> g_backfill_running{false};
std::atomic<bool> g_run_cancel{false};
std::atomic<bool> g_batch_cancel{false};
std::atomic<int> g_batches{0};        // batches in progress, the run's and backfill_ocr's
std::atomic<int> g_photo_threads{0};  // photo threads still running, a stalled batch's included

// The application's exit: set once, never cleared; the run's waits end on it at once.
std::atomic<bool> g_exiting{false};
std::mutex g_exit_mu;
std::condition_variable g_exit_cv;

// Sleeps `d` unless the exit comes first; false when exiting.
bool wait_unless_exiting(std::chrono::milliseconds d) {
    std::unique_lock lock(g_exit_mu);
    return !g_exit_cv.wait_for(lock, d, [] { return g_exiting.load(); });
}

// wait_while_user_active in steps, so the exit does not wait for the user to go idle.
void wait_while_user_active_unless_exiting(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (core::user_recently_active() && std::chrono::steady_clock::now() < until) {
        if (!wait_unless_exiting(std::chrono::milliseconds(200))) return;
    }
}

struct BatchScope {
    BatchScope() { ++g_batches; }
    ~BatchScope() { --g_batches; }
    BatchScope(const BatchScope&) = delete;
    BatchScope& operator=(const BatchScope&) = delete;
};

std::mutex g_config_mu;
OcrBackfillLimits g_limits;
std::function<void()> g_end_hook;
OcrSourceFolders g_source_folders;

OcrBackfillLimits limits() {
    std::lock_guard lock(g_config_mu);
    return g_limits;
}

void run_end_hook() {
    std::function<void()> hook;
    {
        std::lock_guard lock(g_config_mu);
        hook = g_end_hook;
    }
    if (hook) {
        hook();
    } else {
        log::info(kLog, "[OcrSearch] 缩略图空闲补全尚未接入，跳过");
    }
}

Result<std::vector<std::string>> source_folders() {
    OcrSourceFolders folders;
    {
        std::lock_guard lock(g_config_mu);
        folders = g_source_folders;
    }
    if (folders) return folders();
    auto config = core::load_config();
    if (!config) return std::unexpected(config.error());
    return std::move(config->image_dirs);
}

// Paths with text one run's clean-up goes through; the next run goes on from there, so a
// library of any size costs each run a few tens of milliseconds of the database.
constexpr std::uint64_t kOrphanPathsPerRun = 20'000;

// Where the clean-up of the runs goes on; only a run touches it, and runs never overlap.
std::string& orphan_sweep_from() {
    static auto& from = *new std::string;
    return from;
}

// After a run that left nothing to do: every library photo has text, and no batch of the run
// writes any more.
void forget_text_outside_the_library() {
    db::LibraryDatabase* db = db::read_db();
    if (!db) return;
    auto folders = source_folders();
    if (!folders) {
        log::warn(kLog, "[OcrSearch] 读取来源文件夹失败，跳过清理库外 OCR 文字: {}", folders.error().message);
        return;
    }
    auto sweep = forget_texts_outside_source_folders(*db, *folders, orphan_sweep_from(), kOrphanPathsPerRun);
    if (!sweep) {
        log::warn(kLog, "[OcrSearch] 清理库外 OCR 文字失败: {}", sweep.error().message);
        return;
    }
    orphan_sweep_from() = std::move(sweep->next);
    if (sweep->forgotten > 0) log::info(kLog, "[OcrSearch] 已清理 {} 张不在图库中的照片的 OCR 文字", sweep->forgotten);
}

bool disabled_by_environment() {
    const char* v = std::getenv("QUILLMERE_DISABLE_OCR_BACKFILL");
    return v && core::trim_unicode_whitespace(v) == "1";
}

// Only a file seen to be there counts as present: an error of the check says nothing either.
bool file_present(const std::string& path) {
    std::error_code ec;
    return std::filesystem::exists(path, ec) && !ec;
}

std::uint64_t minus(std::int64_t a, std::int64_t b) { return a > b ? static_cast<std::uint64_t>(a - b) : 0; }

// Photos whose file was not there when a batch read them, for every later run and batch: each
// run started after an indexing batch took them up again (17 failed reads, 2 s apart, of one
// photo renamed away). Passed over until their file is there again (a drive plugged back in).
std::mutex g_absent_mu;
std::set<std::string> g_absent;

void note_absent(const std::string& path) {
    std::lock_guard lock(g_absent_mu);
    g_absent.insert(path);
}

std::size_t absent_count() {
    std::lock_guard lock(g_absent_mu);
    return g_absent.size();
}

// Whether the photo is still away; one found there again leaves the set.
bool still_absent(const std::string& path) {
    {
        std::lock_guard lock(g_absent_mu);
        if (!g_absent.contains(path)) return false;
    }
    if (!file_present(path)) return true;
    std::lock_guard lock(g_absent_mu);
    g_absent.erase(path);
    return false;
}

// One finished photo of a batch.
struct Item {
    std::string path;
    Result<std::vector<TextLine>> lines;
};

// Completions of the photo threads; shared with them so a thread left behind by the watchdog
// still has somewhere to put its result.
struct Completions {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<Item> items;
    void push(Item item) {
        {
            std::lock_guard lock(mu);
            items.push_back(std::move(item));
        }
        cv.notify_one();
    }
    std::optional<Item> pop_for(std::chrono::milliseconds limit) {
        std::unique_lock lock(mu);
        if (!cv.wait_for(lock, limit, [&] { return !items.empty(); })) return std::nullopt;
        Item i = std::move(items.front());
        items.pop_front();
        return i;
    }
};

void start_photo(const std::shared_ptr<Completions>& done, std::string path, std::chrono::milliseconds limit) {
    ++g_photo_threads;
    std::thread([done, path = std::move(path), limit]() mutable {
        ::pthread_setname_np(::pthread_self(), "ocr-photo");
        Result<std::vector<TextLine>> lines = fail_text(ErrorCode::busy, "OCR 任务被取消: unknown");
        {
            core::ActiveWorkerScope working;
            try {
                lines = ocr::text_recogniser().recognise(path, limit);
                // The pool gave up at the photo's limit (cancelled); every other text passes on.
                if (!lines && lines.error().code == ErrorCode::cancelled) {
                    lines = fail(ErrorCode::cancelled, "OCR 超时（>{}s）", limit.count() / 1000.0);
                }
            } catch (const std::exception& e) {
                lines = fail(ErrorCode::busy, "OCR 任务被取消: {}", e.what());
            }
        }
        done->push({std::move(path), std::move(lines)});
        --g_photo_threads;
    }).detach();
}

}  // namespace

void set_ocr_backfill_limits(const OcrBackfillLimits& l) {
    std::lock_guard lock(g_config_mu);
    g_limits = l;
}
void use_test_build_ocr_limits() {
    using std::chrono::milliseconds;
    ocr::OcrPoolOptions pool;
    pool.handshake_timeout = milliseconds(60'000);
    pool.response_timeout = milliseconds(30'000);
    pool.cooldown = milliseconds(1'000);
    pool.idle_ms = 60'000;
    ocr::set_ocr_pool_options(pool);
    set_ocr_backfill_limits({milliseconds(20'000), milliseconds(45'000), milliseconds(1'000), milliseconds(500),
                             milliseconds(2'000)});
}

void set_ocr_backfill_end_hook(std::function<void()> hook) {
    std::lock_guard lock(g_config_mu);
    g_end_hook = std::move(hook);
}
void set_ocr_source_folders(OcrSourceFolders folders) {
    std::lock_guard lock(g_config_mu);
    g_source_folders = std::move(folders);
}
bool ocr_backfill_running() { return g_backfill_running.load(); }

Result<OcrBatchProgress> ocr_counts() {
    db::LibraryDatabase* db = db::read_db();
    if (!db) return fail(ErrorCode::not_ready, "DB 未初始化");
    // The photo count alone: the library's other counts (vectors, favourites) read more rows.
    auto photos = db::count_all_photos(*db);
    if (!photos) return std::unexpected(photos.error());
    // Mended: done counts library photos only; text kept for paths no longer in the library
    // would otherwise hide photos still to do.
    auto done = db::count_library_ocr_photos(*db);
    if (!done) return std::unexpected(done.error());
    return OcrBatchProgress{static_cast<std::uint64_t>(*done), static_cast<std::uint64_t>(*photos),
                            minus(*photos, *done)};
}

bool ocr_available(const ocr::TextRecogniser& recogniser, const std::filesystem::path& model_dir) {
    // Readiness is never taken back; the files can go after it (a folder cleaned, a drive away).
    return recogniser.ready() && ocr::ocr_models_present(model_dir);
}

Result<OcrStatus> ocr_status() {
    auto counts = ocr_counts();
    if (!counts) return std::unexpected(counts.error());
    return OcrStatus{ocr_available(ocr::text_recogniser(), ocr_model_dir()), counts->total, counts->processed,
                     counts->remaining};
}

namespace {

// What a run carries from one batch to the next. Counting the library's photos with text, or
// finding the first photo without, reads every photo the run has already done: at 200,000
// photos that is a tenth of a second of the database's lock, twice per batch of 50. So a run
// counts once, then adds what its own writes changed for as long as nothing else has written,
// and takes up each batch's photos past the last ones it selected.
struct RunTrack {
    // Photos not read earlier in the run (a worker failed, the file was not there), not
    // selected again; each batch adds its own such photos.
    std::set<std::string> passed_over;
    std::string after;  // the last photo selected; empty: the pass starts at the first photo
    std::optional<OcrBatchProgress> counts;  // true while the write stamp is still `stamp`
    std::int64_t stamp = 0;
    // Whether the run has shown itself running: only a run that reads photos does, so a start
    // that finds nothing to read (every start-up, an empty library) tells nothing.
    bool announced = false;
    std::uint64_t with_text = 0;  // photos the run stored text for
    std::chrono::steady_clock::time_point recounted{};  // the last count afresh for the progress
};

// Whether a photo's stored lines hold text that search finds.
bool has_searchable_text(const std::vector<TextLine>& lines) {
    return std::ranges::any_of(lines,
                               [](const TextLine& l) { return !l.text.empty() && db::ocr_line_searchable(l.confidence); });
}

std::optional<std::int64_t> write_stamp(db::LibraryDatabase& db) {
    auto stamp = db::library_write_stamp(db);
    return stamp ? std::optional<std::int64_t>(*stamp) : std::nullopt;
}

// The counts, read afresh, with the write stamp that was current before they were read (a
// write in between only makes the next batch count again).
Result<OcrBatchProgress> fresh_ocr_counts(db::LibraryDatabase& db, RunTrack* run) {
    const auto stamp = run ? write_stamp(db) : std::nullopt;
    auto counts = ocr_counts();
    if (!counts) return std::unexpected(counts.error());
    if (run) {
        run->counts.reset();
        if (stamp) {
            run->counts = *counts;
            run->stamp = *stamp;
        }
    }
    return counts;
}

// The photos without text the batch takes up; with a run, those past the run's last ones, and
// from the first photo again once none is left past them (photos added or emptied behind it).
Result<std::vector<std::string>> select_photos(db::LibraryDatabase& db, std::size_t batch_size, RunTrack* run) {
    // A photo that failed on a worker would otherwise come first in every batch, costing a
    // worker crash or time-out per batch.
    const std::size_t skipped = (run ? run->passed_over.size() : 0) + absent_count();
    const auto limit = static_cast<std::int64_t>(batch_size + skipped);
    auto take = [&](const std::string* after) -> Result<std::vector<std::string>> {
        auto paths = after ? db::paths_without_ocr_after(db, *after, limit) : db::paths_without_ocr(db, limit, 0);
        if (!paths) return paths;
        if (skipped > 0)
            std::erase_if(*paths, [&](const std::string& p) {
                return (run && run->passed_over.contains(p)) || still_absent(p);
            });
        if (paths->size() > batch_size) paths->resize(batch_size);
        return paths;
    };
    if (!run || run->after.empty()) {
        auto paths = take(nullptr);
        if (run && paths && !paths->empty()) run->after = paths->back();
        return paths;
    }
    auto paths = take(&run->after);
    if (paths && paths->empty()) paths = take(nullptr);
    if (paths && !paths->empty()) run->after = paths->back();
    return paths;
}

// What a batch's results came to.
struct BatchTally {
    std::size_t results = 0;
    std::size_t successes = 0;
    std::size_t transient = 0;  // worker failures: nothing said about the photo
    std::size_t failures = 0;   // every photo whose reading failed, of any kind
    std::vector<std::string> first_failed;  // the first few of them, for the batch's one warning
};

// How many failed paths the batch's warning names; the rest are counted.
constexpr std::size_t kFailedPathsNamed = 3;

// One warning for a batch's failed photos, however many: a start over a library with many
// unreadable or offline photos would otherwise fill the log with one line each.
void warn_failures(const BatchTally& tally) {
    if (tally.failures == 0) return;
    std::string named;
    for (const auto& path : tally.first_failed) named += (named.empty() ? "" : ", ") + path;
    const std::size_t rest = tally.failures - tally.first_failed.size();
    log::warn(kLog, "[OcrSearch] 本批 {} 张照片 OCR 失败: {}{}", tally.failures, named,
              rest > 0 ? fmt::format(" 等另 {} 张", rest) : std::string{});
}

// Stores what `items` said about their photos, in one write. A photo is stored as read (one
// empty line when it has no text or its file fails); a worker failure, or a file that is not
// there, stores nothing and the photo is passed over for the rest of the run. With a run, its
// counts are carried over the write when nothing else wrote since they were taken, and dropped
// otherwise (the next look counts afresh).
void store_results(db::LibraryDatabase& db, std::vector<Item>& items, RunTrack* run, BatchTally& tally) {
    std::set<std::string>* passed_over = run ? &run->passed_over : nullptr;
    std::vector<db::PhotoTexts> writes;
    for (auto& item : items) {
        ++tally.results;
        if (!item.lines) {
            log::debug(kLog, "[OcrSearch] OCR 失败 {}: {}", item.path, item.lines.error().message);
            ++tally.failures;
            if (tally.first_failed.size() < kFailedPathsNamed) tally.first_failed.push_back(item.path);
            // Mended: a worker that failed (time-out, exit, closed channel) or an engine that is
            // not ready says nothing about the photo; it stays eligible for the next run.
            const ErrorCode kind = item.lines.error().code;
            if (kind == ErrorCode::busy || kind == ErrorCode::cancelled || kind == ErrorCode::not_ready) {
                ++tally.transient;
                if (passed_over) passed_over->insert(item.path);
                continue;
            }
            // Nor does a file that is not there (a drive gone offline, a file not yet purged):
            // recording it would leave the photo without text once the file is back. It is no
            // failure of the workers, so it does not end the run either.
            if (!file_present(item.path)) {
                if (passed_over) passed_over->insert(item.path);
                note_absent(item.path);
                continue;
            }
            writes.push_back({item.path, {TextLine{"", 0.f}}});
            continue;
        }
        ++tally.successes;
        if (item.lines->empty()) {
            writes.push_back({item.path, {TextLine{"", 0.f}}});
        } else {
            writes.push_back({item.path, std::move(*item.lines)});
        }
    }
    // A photo deleted while it was read keeps no text: text search would list it again.
    std::erase_if(writes, [&](const db::PhotoTexts& w) {
        auto row = db::get_display_size_info(db, w.first);
        return row && !row->has_value();
    });
    if (writes.empty()) return;
    auto written = db::replace_photo_texts_batch(db, writes);
    if (!written) {
        log::warn(kLog, "[OcrSearch] 批量写入 OCR 文字失败: {}", written.error().message);
        return;
    }
    if (!run) return;
    run->with_text += static_cast<std::uint64_t>(
        std::ranges::count_if(writes, [](const db::PhotoTexts& w) { return has_searchable_text(w.second); }));
    if (!run->counts) return;
    if (written->stamp_before != run->stamp) {
        run->counts.reset();
        return;
    }
    const std::int64_t done = static_cast<std::int64_t>(run->counts->processed) + written->library_photos_with_text;
    const auto total = static_cast<std::int64_t>(run->counts->total);
    run->counts = OcrBatchProgress{static_cast<std::uint64_t>(std::max<std::int64_t>(done, 0)), run->counts->total,
                                   minus(total, done)};
    run->stamp = written->stamp_after;
}

// The run's progress as the library holds it now, counted afresh when another writer wrote.
// Thumbnails and indexing write beside a run often, and a count reads every photo done (a tenth
// of a second at 200,000): afresh at most once per `recount` limit, else the row waits.
void publish_run_progress(db::LibraryDatabase& db, RunTrack& run) {
    const auto recount_every = limits().recount;
    std::optional<OcrBatchProgress> counts = run.counts;
    if (counts) {
        if (const auto now = write_stamp(db); !now || *now != run.stamp) counts.reset();
    }
    if (!counts) {
        const auto now = std::chrono::steady_clock::now();
        if (run.announced && now - run.recounted < recount_every) return;
        run.recounted = now;
        auto fresh = fresh_ocr_counts(db, &run);
        if (!fresh) return;
        counts = *fresh;
    }
    bridge::ocr_backfill_state_start(counts->processed, counts->total);
    run.announced = true;
}

// The library's counts for a batch: the run's own while nothing else wrote since it took them,
// else counted afresh.
Result<OcrBatchProgress> counts_now(db::LibraryDatabase& db, RunTrack* run) {
    if (run && run->counts) {
        if (const auto stamp = write_stamp(db); stamp && *stamp == run->stamp) return *run->counts;
    }
    return fresh_ocr_counts(db, run);
}

// The engine started and the library open, or why a batch cannot read.
Result<db::LibraryDatabase*> batch_ready() {
    const auto dir = ocr_model_dir();
    const ocr::TextRecogniser& recogniser = ocr::text_recogniser();
    if (auto ready = recogniser.prepare(dir); !ready) return std::unexpected(ready.error());
    if (!recogniser.ready()) return fail(ErrorCode::not_ready, "OCR 模型未加载，请先下载 OCR 模型");
    recogniser.start(dir);
    db::LibraryDatabase* open = db::read_db();
    if (!open) return fail(ErrorCode::not_ready, "DB 未初始化");
    return open;
}

// A batch's photos on their way: each read on a thread of its own, as many at once as the
// engine's concurrency target, their results arriving in `done`.
struct Flight {
    const std::vector<std::string>& paths;
    OcrBackfillLimits limits;
    std::shared_ptr<Completions> done = std::make_shared<Completions>();
    std::size_t next = 0, in_flight = 0, timeouts = 0;
    bool stopped = false, cancelled = false;

    void fill() {
        const std::size_t target = ocr::ocr_concurrency_target();
        while (!cancelled && next < paths.size() && in_flight < target) {
            start_photo(done, paths[next++], limits.photo_timeout);
            ++in_flight;
        }
    }
};

// The next photo done, or none: the stall watchdog fired, or the exit came. Taken in slices, so
// the exit does not wait out the watchdog: once exiting, a photo in flight gets one second (the
// stopped pool fails its jobs at once).
std::optional<Item> next_done(Flight& f) {
    std::optional<Item> item;
    const auto stall_until = std::chrono::steady_clock::now() + f.limits.stall;
    std::optional<std::chrono::steady_clock::time_point> exit_until;
    while (!item) {
        auto now = std::chrono::steady_clock::now();
        if (g_exiting.load() && !exit_until) exit_until = now + std::chrono::seconds(1);
        const auto until = exit_until ? std::min(stall_until, *exit_until) : stall_until;
        if (now >= until) break;
        item = f.done->pop_for(std::min<std::chrono::milliseconds>(
            std::chrono::milliseconds(200),
            std::chrono::duration_cast<std::chrono::milliseconds>(until - now) + std::chrono::milliseconds(1)));
    }
    if (!item && !g_exiting.load()) {
        log::warn(kLog, "[OcrSearch] OCR 停滞看门狗触发（>{}s 无任务完成），强制结束本批 backfill（在飞任务线程将泄漏，待其自然结束）",
                  f.limits.stall.count() / 1000.0);
    }
    if (!item) f.stopped = true;
    return item;
}

// Reads the batch's photos and stores their results. A run stores each photo as it is read, so
// that its progress moves photo by photo and stays what the library holds; a batch of its own
// writes once, at its end. A cancel lets the photos in flight finish.
void read_photos(db::LibraryDatabase& db, Flight& f, RunTrack* run, BatchTally& tally) {
    f.fill();
    std::vector<Item> results;
    while (true) {
        if (!f.cancelled && (g_batch_cancel.exchange(false) || g_exiting.load())) {
            log::info(kLog, "[OcrSearch] 收到取消请求，完成在飞的 {} 张后中断本批 backfill", f.in_flight);
            f.stopped = f.cancelled = true;
        }
        if (f.in_flight == 0) break;
        core::pace_if_throttled();
        if (core::user_recently_active()) std::this_thread::sleep_for(std::chrono::milliseconds(60));
        std::optional<Item> item = next_done(f);
        if (!item) break;
        --f.in_flight;
        if (!item->lines && item->lines.error().code == ErrorCode::cancelled) ++f.timeouts;
        if (run) {
            std::vector<Item> one;
            one.push_back(std::move(*item));
            store_results(db, one, run, tally);
            publish_run_progress(db, *run);
        } else {
            results.push_back(std::move(*item));
        }
        f.fill();
    }
    if (!run) store_results(db, results, nullptr, tally);
}

// One batch; `run` is the run's (null for a batch of its own). `selected`: the photos the
// batch took up.
Result<OcrBatchProgress> backfill_batch(std::size_t batch_size, RunTrack* run, std::size_t* selected) {
    if (g_exiting.load()) return fail(ErrorCode::cancelled, "应用正在退出，OCR 回填已停止");
    BatchScope batch_scope;
    auto open = batch_ready();
    if (!open) return std::unexpected(open.error());
    db::LibraryDatabase& db = **open;
    auto before = counts_now(db, run);
    if (!before) return std::unexpected(before.error());
    if (before->processed >= before->total) return OcrBatchProgress{before->processed, before->total, 0};
    auto paths = select_photos(db, batch_size, run);
    if (!paths) return std::unexpected(paths.error());
    if (selected) *selected = paths->size();
    if (paths->empty()) return before;
    log::debug(kLog, "[OcrSearch] backfill: 处理 {} 张（剩余 {}）", paths->size(), before->remaining);

    const auto started = std::chrono::steady_clock::now();
    Flight flight{*paths, limits()};
    BatchTally tally;
    read_photos(db, flight, run, tally);
    warn_failures(tally);

    const float elapsed = std::chrono::duration<float>(std::chrono::steady_clock::now() - started).count();
    const std::size_t ended = tally.successes + flight.timeouts;
    const float average = ended ? elapsed / static_cast<float>(ended) : 0.f;
    log::debug(kLog, "[OcrSearch] backfill 完成: {}/{} 成功，{} 张超时（线程泄漏待回收），耗时 {:.1f}s（平均 {:.1f} s/张，含缩略图让位期）{}",
               tally.successes, paths->size(), flight.timeouts, elapsed, average, flight.stopped ? "（已取消/看门狗中断）" : "");
    if (tally.results > 0 && tally.transient == tally.results) {
        return fail(ErrorCode::busy, "OCR worker 全部失败（{} 张），本批未写入", tally.transient);
    }
    return counts_now(db, run);
}

}  // namespace

Result<OcrBatchProgress> ocr_backfill_batch(std::size_t batch_size) { return backfill_batch(batch_size, nullptr, nullptr); }

namespace {

// The end of a run that ended done: the state with the library's counts, and the notice when
// the run found text or the user asked for it.
void publish_done(const RunTrack& track, const std::optional<OcrBatchProgress>& counts, OcrPassStart start) {
    if (counts) bridge::ocr_backfill_state_finished(counts->processed, counts->total);
    else bridge::ocr_backfill_state_progress("done");
    if (track.with_text > 0 || start == OcrPassStart::user)
        ui_events::emit("ocr-backfill-done", {{"photos_with_text", track.with_text}});
}

}  // namespace

namespace {

// A whole-library run between its batches: what it passed over, the library's counts after its
// last batch, the processed count of the batch before (a run that stops moving ends) and what
// it answers.
struct LibraryRun {
    RunTrack track;  // its passed-over photos are tried again by the next run
    std::optional<OcrBatchProgress> counts;
    std::optional<std::uint64_t> last_processed;
    Result<void> outcome;
    OcrBackfillLimits limits = ::qm::service::limits();
};

// What a run does after one turn of its loop.
enum class RunStep {
    next,          // another turn
    exiting,       // the application exits: nothing more to publish
    cancelled,     // the user cancelled; the state said so
    failed,        // a batch failed or the engine is not ready: no end state to publish
    library_done,  // every photo of the library is read
    finished,      // what could be read is read (the rest passed over, or no progress)
};

RunStep batch_failed(LibraryRun& run, const Error& error) {
    if (g_exiting.load()) return RunStep::exiting;
    if (ocr::text_recogniser().ready()) {
        bridge::ocr_backfill_state_error();
        run.outcome = std::unexpected(error);
    } else {
        log::info(kLog, "[OcrSearch] OCR 引擎未就绪，整库回填延后（模型就绪后由下次扫描自动重试）");
    }
    return RunStep::failed;
}

// After a batch that answered: the progress shown, and whether the run goes on. A batch that
// moved nothing twice in a row ends the run rather than loop on it.
RunStep after_batch(LibraryRun& run, const OcrBatchProgress& batch, std::size_t selected) {
    if (run.track.announced) bridge::ocr_backfill_state_start(batch.processed, batch.total);
    run.counts = batch;
    if (batch.remaining == 0) return RunStep::library_done;
    if (selected == 0 && (!run.track.passed_over.empty() || absent_count() > 0)) {
        log::info(kLog, "[OcrSearch] 整库 OCR 回填完成，{} 张照片本次未能读取（OCR worker 失败或文件不在），留待下次回填",
                  std::max(run.track.passed_over.size(), absent_count()));
        return RunStep::finished;
    }
    if (!run.last_processed || *run.last_processed != batch.processed) {
        run.last_processed = batch.processed;
        return RunStep::next;
    }
    log::warn(kLog, "[OcrSearch] 整库 OCR 回填无进展（processed 停在 {}，剩余 {}），提前结束以避免死循环",
              batch.processed, batch.remaining);
    return RunStep::finished;
}

// One turn: the exit and the cancel looked at, a full-screen application, a refused phase and
// the user's activity waited out, then one batch under the OCR phase.
RunStep run_turn(LibraryRun& run) {
    if (g_exiting.load()) return RunStep::exiting;
    if (g_run_cancel.exchange(false)) {
        bridge::ocr_backfill_state_cancelled();
        log::info(kLog, "[OcrSearch] 整库 OCR 回填已被用户取消");
        return RunStep::cancelled;
    }
    if (core::fullscreen_active()) {
        wait_unless_exiting(run.limits.fullscreen_wait);
        return RunStep::next;
    }
    auto guard = core::phase_token().enter_phase(core::BackgroundPhase::Ocr);
    if (guard.state() == core::PhaseGuard::State::refused) {
        wait_unless_exiting(run.limits.phase_retry);
        return RunStep::next;
    }
    wait_while_user_active_unless_exiting(run.limits.user_idle_wait);
    std::size_t selected = 0;
    auto batch = backfill_batch(kRunBatch, &run.track, &selected);
    if (!batch) return batch_failed(run, batch.error());
    return after_batch(run, *batch, selected);
}

// The end of a run: the state it leaves, the text of photos gone from the library once every
// photo is read, and the idle fill-in after it (none on the exit, no state for a window that
// closes).
Result<void> end_run(LibraryRun& run, RunStep end, OcrPassStart start) {
    if (end == RunStep::exiting) {
        log::info(kLog, "[OcrSearch] 应用退出，整库 OCR 回填已停止");
        g_backfill_running.store(false);
        return {};
    }
    // While the run's flag is up: no second run starts beside it, and the exit waits for it.
    if (end == RunStep::library_done) forget_text_outside_the_library();
    // A cancelled run said so when it stopped; one that read nothing has no more to say.
    if (end == RunStep::cancelled) {
        if (run.track.announced) bridge::ocr_backfill_state_progress("cancelled");
    } else if (end != RunStep::failed) {
        publish_done(run.track, run.counts, start);
    }
    g_backfill_running.store(false);
    core::trim_working_set();
    run_end_hook();
    return run.outcome;
}

}  // namespace

Result<void> ocr_backfill_library(OcrPassStart start) {
    if (g_exiting.load()) return {};
    if (disabled_by_environment()) {
        log::info(kLog, "[OcrSearch] QUILLMERE_DISABLE_OCR_BACKFILL=1，整库 OCR 回填跳过");
        return {};
    }
    bool expected = false;
    if (!g_backfill_running.compare_exchange_strong(expected, true)) {
        log::info(kLog, "[OcrSearch] 整库 OCR 回填已在运行中，忽略本次启动请求");
        return {};
    }
    g_batch_cancel.store(false);
    g_run_cancel.store(false);
    log::info(kLog, "[OcrSearch] 整库 OCR 回填开始");
    LibraryRun run;
    RunStep step = RunStep::next;
    while (step == RunStep::next) step = run_turn(run);
    return end_run(run, step, start);
}

void start_ocr_backfill(OcrPassStart start) {
    // A thread of its own at normal priority: the pool's children inherit its nice value.
    std::thread([start] {
        ::pthread_setname_np(::pthread_self(), "ocr-backfill");
        if (auto r = ocr_backfill_library(start); !r) log::warn(kLog, "[OcrSearch] 整库 OCR 回填失败: {}", r.error().message);
    }).detach();
}

void cancel_ocr_backfill() {
    g_batch_cancel.store(true);
    g_run_cancel.store(true);
    log::info(kLog, "[OcrSearch] 已收到取消请求，将在当前照片处理完后中断整库回填");
}

void stop_ocr_backfill_for_exit() {
    {
        std::lock_guard lock(g_exit_mu);
        g_exiting.store(true);
    }
    g_exit_cv.notify_all();
    g_batch_cancel.store(true);
    g_run_cancel.store(true);
    ocr::stop_ocr_worker_pools();
}

bool ocr_backfill_busy() {
    return g_backfill_running.load() || g_batches.load() > 0 || g_photo_threads.load() > 0 || ocr::ocr_worker_threads_running();
}

}  // namespace qm::service
