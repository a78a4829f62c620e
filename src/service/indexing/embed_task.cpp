#include "service/indexing/embed_task.hpp"

#include <algorithm>
#include <chrono>
#include <deque>
#include <fstream>
#include <future>
#include <list>
#include <system_error>
#include <mutex>
#include <thread>
#include <utility>
#include <variant>

#include "core/background_mode.hpp"
#include "core/duty_cycle.hpp"
#include "core/governor.hpp"
#include "core/logger.hpp"
#include "core/photo_key.hpp"
#include "core/shared_state.hpp"
#include "db/photo_library.hpp"
#include "media/thumbnail_chunks.hpp"
#include "ml/embed_batch.hpp"
#include "platform/data_dirs.hpp"
#include "bridge/watch_updates.hpp"

namespace qm::service {

namespace {

constexpr std::string_view kLog = "quillmere_lib::ml::embed_task";
constexpr char kUnitSeparator = '\x1f';
constexpr std::size_t kDefaultTaskBatch = 16;
// Batches whose thumbnails and decode run while the current one is embedded: enough for some
// 32 photos, so several of the queue's (background-priority) workers make this run's chunks
// side by side and a slow chunk does not leave the model waiting; 3 to 8 batches.
constexpr std::size_t kLookaheadPhotos = 32;
std::size_t lookahead_batches(std::size_t batch) {
    return std::clamp<std::size_t>((kLookaheadPhotos + batch - 1) / std::max<std::size_t>(1, batch), 3, 8);
}

std::mutex& token_mutex() {
    static std::mutex m;
    return m;
}
// The tokens of the runs in progress (full scans, backfills, commands waiting for a model).
std::list<CancelToken>& live_tokens() {
    static std::list<CancelToken> tokens;
    return tokens;
}

EmbedProgress progress(std::string status, std::string phase, std::uint64_t current, std::uint64_t total,
                       std::uint64_t db_count, bool running, std::optional<std::string> error = std::nullopt) {
    EmbedProgress p;
    p.status = std::move(status);
    p.phase = std::move(phase);
    p.current = current;
    p.total = total;
    p.db_count = db_count;
    p.is_running = running;
    p.error = std::move(error);
    return p;
}

void remove_quietly(const std::filesystem::path& p) {
    std::error_code ec;
    std::filesystem::remove(p, ec);
}

// One batch's photos, decoded (and their thumbnails made) ahead of its inference.
struct PreparedBatch {
    std::vector<std::string> paths;
    DecodedStage stage;
    std::uint64_t thumb_ms = 0;
};

}  // namespace

EmbedRunScope::EmbedRunScope(CancelToken token) : token_(std::move(token)) {
    std::lock_guard lock(token_mutex());
    live_tokens().push_back(token_);
}

EmbedRunScope::~EmbedRunScope() {
    std::lock_guard lock(token_mutex());
    auto& tokens = live_tokens();
    if (auto it = std::find(tokens.begin(), tokens.end(), token_); it != tokens.end()) tokens.erase(it);
}

bool request_embed_stop() {
    std::lock_guard lock(token_mutex());
    for (const auto& t : live_tokens()) t->store(true);
    return !live_tokens().empty();
}

std::string checkpoint_header(const std::vector<std::string>& folders) {
    std::string out = "# dirs:";
    for (std::size_t i = 0; i < folders.size(); ++i) {
        if (i > 0) out.push_back(kUnitSeparator);
        out += folders[i];
    }
    return out;
}

std::unordered_set<std::string> load_embed_checkpoint(const std::filesystem::path& path,
                                                      const std::vector<std::string>& folders) {
    std::unordered_set<std::string> out;
    std::ifstream in(path, std::ios::binary);
    if (!in) return out;
    std::string line;
    if (!std::getline(in, line)) return out;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.starts_with("# dirs:")) return out;
    if (line != checkpoint_header(folders)) {
        in.close();
        remove_quietly(path);
        return out;
    }
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        out.insert(line);
    }
    return out;
}

void append_embed_checkpoint(const std::filesystem::path& path, std::span<const std::string> lines) {
    std::ofstream out(path, std::ios::binary | std::ios::app);
    if (!out) return;
    std::string text;
    for (const auto& l : lines) (text += l) += '\n';
    out << text;  // one write: a kill leaves at most one torn last line
    out.flush();
}

std::filesystem::path embed_checkpoint_path() { return platform::app_data_dir() / "embed_checkpoint"; }

EmbedTaskOptions app_embed_options(const AppConfig& config) {
    EmbedTaskOptions o;
    o.folders = config.image_dirs;
    o.excluded = config.excluded_subdirs;
    o.checkpoint = embed_checkpoint_path();
    o.batch_size = [] { return ml::effective_embed_batch(); };
    o.with_thumbnails = true;
    o.thumbnails = [](std::vector<std::string> paths, const std::function<bool()>& stop) {
        return media::generate_thumbnails_chunked(std::move(paths), stop);
    };
    o.light_rows = [](std::span<const db::PhotoRecord> rows) {
        (void)db::PhotoLibrary::shared().add_light_rows(rows);  // the batch's own write follows anyway
    };
    o.blur_scores = &blur_score_inbox();
    o.pace = [] {
        core::pace_if_throttled();
        if (core::user_recently_active()) std::this_thread::sleep_for(std::chrono::milliseconds(60));
    };
    o.phase = &core::phase_token();
    o.duty_cycle = true;
    o.batch_thread = true;
    o.on_db_count = bridge::index_state_update;
    return o;
}

namespace {

using Publish = std::function<void(EmbedProgress)>;
using Stopped = std::function<bool()>;

// What planning leaves for the pipeline: the photos found, the library's count before the run
// and the new photos in path order.
struct RunPlan {
    std::uint64_t found = 0;
    std::uint64_t known = 0;
    std::vector<std::string> to_index;
};
// Either the plan, or the value the run ends with before any batch (stopped, nothing to do).
using PlanOutcome = std::variant<RunPlan, Result<std::uint64_t>>;

// Discovery, the checkpoint and the known keys: which photos this run indexes.
PlanOutcome plan_run(db::PhotoLibrary& db, const EmbedTaskOptions& options, const Publish& publish,
                     const Stopped& stopped) {
    const auto& folders = options.folders;
    log::info(kLog, "[Embed] Starting embed task, dirs=[{}]", fmt::join(folders, ", "));
    if (folders.empty()) {
        publish(progress("请在设置中添加图片目录", "", 0, 0, 0, false, "未配置目录"));
        return fail("未配置目录");
    }
    const auto& checkpoint = options.checkpoint;
    publish(progress("正在扫描目录，收集照片文件...", "collect", 0, 0, 0, true));
    const auto found = collect_photo_paths(folders, options.excluded);
    const std::uint64_t f = found.size();
    log::info(kLog, "[Embed] Found {} photos", f);
    if (f == 0) {
        remove_quietly(checkpoint);
        publish(progress("索引完成（没有需要索引的照片）", "", 0, 0, 0, false));
        return std::uint64_t{0};
    }

    const auto done = load_embed_checkpoint(checkpoint, folders);
    std::error_code ec;
    if (!std::filesystem::exists(checkpoint, ec)) {
        std::ofstream(checkpoint, std::ios::binary) << checkpoint_header(folders) << '\n';
    }
    publish(progress(done.empty() ? fmt::format("正在索引 {} 张照片...", f)
                                  : fmt::format("继续上次索引（已完成 {} 张），正在索引 {} 张照片...", done.size(), f),
                     "compare", 0, f, 0, true));
    auto known = db.load_known_image_ids();
    const std::unordered_set<std::string> known_ids = known ? std::move(*known) : std::unordered_set<std::string>{};
    RunPlan plan;
    plan.found = f;
    plan.known = known_ids.size();
    std::uint32_t skipped = 0;
    // Nested source folders list their shared photos under the same path twice: one row, one vector.
    std::unordered_set<std::string_view> queued;
    for (std::uint64_t i = 0; i < f; ++i) {
        if (stopped()) {
            publish(progress(fmt::format("索引已停止（已索引 {} 张）", i), "", i, f, plan.known, false));
            return std::uint64_t{0};
        }
        const auto& path = found[i];
        if ((!done.empty() && done.contains(path)) ||
            (!known_ids.empty() && known_ids.contains(core::photo_key(path))))
            ++skipped;
        else if (queued.insert(path).second)
            plan.to_index.push_back(path);
        if (i % 100 == 0 || i == f - 1)
            publish(progress(fmt::format("索引中 {}/{}（跳过 {} 张已索引）", i + 1, f, skipped), "compare", i + 1, f,
                             plan.known, true));
    }
    std::sort(plan.to_index.begin(), plan.to_index.end(), [](const std::string& a, const std::string& b) {
        return std::filesystem::path(a) < std::filesystem::path(b);
    });
    if (plan.to_index.empty()) {
        remove_quietly(checkpoint);
        publish(progress(fmt::format("索引完成（共 {} 张，无新增）", f), "", f, f, plan.known, false));
        return std::uint64_t{0};
    }
    return plan;
}

// What the pipeline leaves for the summary.
struct RunTally {
    std::uint64_t added = 0;
    std::vector<std::string> failed;
    std::optional<Error> job_error;  // the indexing thread could not run a batch
    std::chrono::steady_clock::time_point began;
    std::size_t batch_size = 0;  // as read after the last batch
};

// The scores that waited for these rows, now that the rows exist.
void store_waiting_blur_scores(const EmbedTaskOptions& options, std::span<const db::PhotoRecord> rows) {
    if (options.blur_scores == nullptr) return;
    if (auto stored = options.blur_scores->rows_written(rows); !stored)
        log::warn(kLog, "[Embed] 等待中的模糊度写入失败: {}", stored.error().message);
}

// One batch's rows and vectors, then its checkpoint lines: only a written batch may be skipped
// by the next run. Adds the rows written to `added`.
void write_batch(db::PhotoLibrary& db, const EmbedTaskOptions& options, const PreparedBatch& batch,
                 const BatchOutcome& outcome, std::uint64_t known, std::uint64_t& added) {
    if (outcome.records.empty()) return;
    const auto w0 = std::chrono::steady_clock::now();
    auto written = db.add_photos(outcome.records);
    embed_timings().write_ms += elapsed_ms(w0);
    if (!written) {
        log::warn(kLog, "[Embed] 批量写入失败，本批不计入断点: {}", written.error().message);
        return;
    }
    added += outcome.records.size();
    log::debug(kLog, "[Embed] 已写入 {} 条（累计 {}）", outcome.records.size(), added);
    store_waiting_blur_scores(options, outcome.records);
    append_embed_checkpoint(options.checkpoint, batch.paths);
    if (options.on_db_count) options.on_db_count(known + added);
}

// The bounded pipeline: the next few batches' thumbnails and decode run while the current one
// is embedded (at most lookahead_batches of them), each batch is embedded on the indexing
// thread when asked, written, and followed by the duty-cycle pause.
RunTally run_batches(db::PhotoLibrary& db, const EmbedTaskOptions& options, const RunPlan& plan,
                     const Publish& publish, const Stopped& stopped) {
    const auto& to_index = plan.to_index;
    const std::uint64_t f = plan.found;
    const std::uint64_t k = plan.known;
    const std::uint64_t n = to_index.size();
    const auto batch_size = [&] {
        return std::max<std::size_t>(1, options.batch_size ? options.batch_size() : kDefaultTaskBatch);
    };
    log::info(kLog, "[Embed] Batch size: {} (EP: {})", batch_size(),
              options.embedder.execution_provider ? options.embedder.execution_provider() : std::string());
    if (!options.thumbnails) log::info(kLog, "[Embed] 本次索引不经任务队列生成缩略图（解码整图）");

    BatchJobOptions job_options;
    job_options.with_thumbnails = options.with_thumbnails;
    job_options.embedder = options.embedder;
    if (options.light_rows) {
        job_options.light_rows = [&options](std::span<const db::PhotoRecord> rows) {
            options.light_rows(rows);
            store_waiting_blur_scores(options, rows);
        };
    }
    job_options.pace = options.pace;
    auto& timings = embed_timings();
    const auto prepare = [&](std::size_t from, std::size_t to) {
        PreparedBatch b;
        b.paths.assign(to_index.begin() + static_cast<std::ptrdiff_t>(from),
                       to_index.begin() + static_cast<std::ptrdiff_t>(to));
        if (options.thumbnails) {
            const auto t0 = std::chrono::steady_clock::now();
            auto made = options.thumbnails(b.paths, stopped);
            if (!made) log::warn(kLog, "[Embed] 批前缩略图补齐失败（回退整图路径）: {}", made.error().message);
            else if (*made > 0) log::debug(kLog, "[Embed] 批前补齐缩略图 {} 张", *made);
            b.thumb_ms = elapsed_ms(t0);
        }
        b.stage = prepare_batch(b.paths, job_options);
        return b;
    };

    RunTally tally;
    std::uint64_t& added = tally.added;
    const auto began = std::chrono::steady_clock::now();
    std::optional<core::DutyCycleThrottle> throttle;
    if (options.duty_cycle) throttle.emplace();
    std::uint64_t batch_counter = 0;
    std::size_t i = 0;
    std::deque<std::future<PreparedBatch>> ahead;  // consecutive batches from i; joined before return
    std::size_t planned = 0;                       // where the next batch to prepare starts
    const auto plan_ahead = [&] {
        while (options.lookahead && planned < n) {
            const std::size_t size = batch_size();
            if (ahead.size() >= lookahead_batches(size)) break;
            const std::size_t to = std::min<std::size_t>(planned + size, n);
            try {
                ahead.push_back(std::async(std::launch::async, prepare, planned, to));
            } catch (const std::system_error&) {
                break;  // no thread for it now: the batch is prepared in turn instead
            }
            planned = to;
        }
    };
    while (i < n) {
        if (stopped()) {
            publish(progress(fmt::format("索引已停止（新增 {} 张）", added), "", added, f, k + added, false));
            break;
        }
        std::optional<core::PhaseGuard> turn;
        if (options.phase != nullptr) {
            const auto w0 = std::chrono::steady_clock::now();
            turn = options.phase->wait_for_phase(core::BackgroundPhase::Index, stopped);
            if (options.stats) options.stats->phase_wait_ms += elapsed_ms(w0);
            if (!turn) continue;  // stopped while waiting for the turn
        }
        const auto batch_start = std::chrono::steady_clock::now();
        plan_ahead();
        PreparedBatch current;
        if (!ahead.empty()) {
            current = ahead.front().get();
            ahead.pop_front();
            plan_ahead();
        } else {
            planned = std::min<std::size_t>(i + batch_size(), n);
            current = prepare(i, planned);
        }
        const std::size_t end = i + current.paths.size();

        BatchOutcome outcome;
        const auto j0 = std::chrono::steady_clock::now();
        auto work = [&] { outcome = embed_decoded(std::move(current.stage), job_options); };
        if (options.embedder.prepare) options.embedder.prepare();
        if (options.batch_thread) {
            if (auto ran = run_on_batch_thread(work); !ran) {
                tally.job_error = ran.error();
                break;
            }
        } else {
            work();
        }
        timings.job_ms += elapsed_ms(j0);
        if (options.stats) {
            options.stats->pace_ms += outcome.pace_ms;
            options.stats->infer_ms += outcome.infer_ms;
        }
        for (auto& e : outcome.failed) tally.failed.push_back(std::move(e));
        record_batch_timing(current.thumb_ms, static_cast<std::uint32_t>(current.paths.size()));
        if (stopped()) {
            publish(progress(fmt::format("索引已停止（新增 {} 张）", added), "", added, f, k + added, false));
            break;  // this batch's records are dropped: neither written nor in the checkpoint
        }
        drop_vanished_photos(outcome.records);
        write_batch(db, options, current, outcome, k, added);
        publish(progress(fmt::format("已识别 {}/{} 张新照片", added, n), "recognize", added, n, k + added, true));
        i = end;
        ++batch_counter;
        if (options.stats) ++options.stats->batches;
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        if (batch_counter % 10 == 0 && secs > 0)
            log::debug(kLog, "[Embed] progress: {}/{} ({:.2f} img/s, batch={})", added, n,
                       static_cast<double>(added) / secs, current.paths.size());
        if (throttle) {
            const auto pause = throttle->pause();
            if (pause.count() > 0) {
                const auto p0 = std::chrono::steady_clock::now();
                std::this_thread::sleep_for(pause);
                const auto slept = elapsed_ms(p0);
                timings.pause_ms += slept;
                if (options.stats) options.stats->pause_ms += slept;
            }
        }
        timings.wall_ms += elapsed_ms(batch_start);
    }
    for (auto& b : ahead) b.wait();
    tally.began = began;
    tally.batch_size = batch_size();
    return tally;
}

}  // namespace

Result<std::uint64_t> run_embed_task(db::PhotoLibrary& db, const EmbedTaskOptions& options, const ProgressSink& sink,
                                     const CancelToken& token) {
    const Publish publish = [&](EmbedProgress p) {
        if (sink) sink(p);
    };
    const Stopped stopped = [&] { return token && token->load(); };
    EmbedRunScope scope(token);

    // One writer at a time: wait for another run to finish (or for our own stop).
    std::optional<core::AsyncMutex::Guard> permit;
    while (!(permit = core::embed_task_lock().try_lock())) {
        if (stopped()) {
            publish(progress("索引已停止（已索引 0 张）", "", 0, 0, 0, false));
            return 0;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }

    auto planned = plan_run(db, options, publish, stopped);
    if (auto* ended = std::get_if<Result<std::uint64_t>>(&planned)) return std::move(*ended);
    const RunPlan& plan = std::get<RunPlan>(planned);
    const std::uint64_t f = plan.found;
    const std::uint64_t k = plan.known;
    publish(progress(fmt::format("发现 {} 张新照片，开始识别照片内容...", plan.to_index.size()), "recognize", 0, f, k,
                     true));

    RunTally tally = run_batches(db, options, plan, publish, stopped);
    if (tally.job_error) return std::unexpected(*tally.job_error);  // already says that joining the job failed

    const std::uint64_t added = tally.added;
    const auto& failed = tally.failed;
    const bool was_stopped = stopped();
    if (!was_stopped) {
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - tally.began).count();
        log::info(kLog, "[Embed] 推理吞吐汇总: {} 张 / {:.1f}s = {:.2f} img/s (末批 batch={})", added, secs,
                  secs > 0 ? static_cast<double>(added) / secs : 0.0, tally.batch_size);
    }
    std::string summary = was_stopped        ? fmt::format("索引已停止（已索引 {} 张）", added)
                          : !failed.empty() ? fmt::format("索引完成 (扫描 {} 张, 新增 {} 张, 失败 {} 张)", f, added,
                                                          failed.size())
                                            : fmt::format("索引完成 (扫描 {} 张, 新增 {} 张)", f, added);
    publish(progress(summary, "", was_stopped ? added : f, f, k + added, false,
                     failed.empty() ? std::nullopt : std::optional(fmt::format("{} 张图片处理失败", failed.size()))));
    log::info(kLog, "[Embed] {}", summary);
    if (!was_stopped) remove_quietly(options.checkpoint);
    if (options.on_db_count) options.on_db_count(k + added);
    core::trim_working_set();
    return added;
}

}  // namespace qm::service
