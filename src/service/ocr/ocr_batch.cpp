#include "service/ocr/ocr_batch.hpp"

#include <algorithm>
#include <thread>
#include <vector>

#include "bridge/watch_updates.hpp"
#include "core/governor/governor.hpp"
#include "core/log/logger.hpp"
#include "db/ocr_rows.hpp"
#include "db/photo_lookup.hpp"
#include "db/sql/library_database.hpp"
#include "ocr/ocr_hub.hpp"
#include "service/ocr/absent_photos.hpp"
#include "service/ocr/ocr_backfill_parts.hpp"
#include "service/ocr/ocr_photo_flight.hpp"
#include "service/ocr/ocr_search.hpp"

namespace qm::service::ocr_parts {
namespace {

constexpr const char* kLog = "quillmere_lib::service::ocr_search";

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
void store_results(db::LibraryDatabase& db, std::vector<PhotoRead>& items, RunTrack* run, BatchTally& tally) {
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
    const auto recount_every = backfill_limits().recount;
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

// Reads the batch's photos and stores their results. A run stores each photo as it is read, so
// that its progress moves photo by photo and stays what the library holds; a batch of its own
// writes once, at its end. A cancel lets the photos in flight finish.
void read_photos(db::LibraryDatabase& db, Flight& f, RunTrack* run, BatchTally& tally) {
    f.fill();
    std::vector<PhotoRead> results;
    while (true) {
        if (!f.cancelled && (switches().batch_cancel.exchange(false) || exiting())) {
            log::info(kLog, "[OcrSearch] 收到取消请求，完成在飞的 {} 张后中断本批 backfill", f.in_flight);
            f.stopped = f.cancelled = true;
        }
        if (f.in_flight == 0) break;
        core::pace_if_throttled();
        if (core::user_recently_active()) std::this_thread::sleep_for(std::chrono::milliseconds(60));
        std::optional<PhotoRead> item = next_done(f);
        if (!item) break;
        --f.in_flight;
        if (!item->lines && item->lines.error().code == ErrorCode::cancelled) ++f.timeouts;
        if (run) {
            std::vector<PhotoRead> one;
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

}  // namespace

Result<OcrBatchProgress> backfill_batch(std::size_t batch_size, RunTrack* run, std::size_t* selected) {
    if (exiting()) return fail(ErrorCode::cancelled, "应用正在退出，OCR 回填已停止");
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
    Flight flight{*paths, backfill_limits()};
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

}  // namespace qm::service::ocr_parts
