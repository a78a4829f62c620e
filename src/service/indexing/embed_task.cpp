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

#include "core/governor/background_mode.hpp"
#include "core/governor/duty_cycle.hpp"
#include "core/governor/governor.hpp"
#include "core/log/logger.hpp"
#include "core/photo_key.hpp"
#include "core/shared_state.hpp"
#include "db/photo_library.hpp"
#include "media/thumbnails/thumbnail_chunks.hpp"
#include "ml/engine/embed_batch.hpp"
#include "platform/data_dirs.hpp"
#include "bridge/watch_updates.hpp"
#include "service/indexing/batch_hooks.hpp"

namespace qm::service {

namespace {

constexpr std::string_view kLog = "quillmere_lib::ml::embed_task";
constexpr char kUnitSeparator = '\x1f';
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

// A run's appends to its checkpoint through one open file, not one open a batch. A failed open
// or write is tried again at the next batch, as a fresh open would be.
class CheckpointAppender {
public:
    explicit CheckpointAppender(std::filesystem::path path) : path_(std::move(path)) {}
    void append(std::span<const std::string> lines) {
        if (!out_.is_open()) out_.open(path_, std::ios::binary | std::ios::app);
        std::string text;
        for (const auto& l : lines) (text += l) += '\n';
        out_ << text;  // one write: a kill leaves at most one torn last line
        out_.flush();
        if (!out_) {
            out_.close();
            out_.clear();
        }
    }

private:
    std::filesystem::path path_;
    std::ofstream out_;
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


EmbedTaskOptions app_embed_options(const AppConfig& config) {
    EmbedTaskOptions o;
    o.folders = config.image_dirs;
    o.excluded = config.excluded_subdirs;
    o.checkpoint = embed_checkpoint_path();
    o.pipeline.batch_size = [] { return ml::effective_embed_batch(); };
    o.with_thumbnails = true;
    o.pipeline.thumbnails = [](std::vector<std::string> paths, const std::function<bool()>& stop) {
        return media::generate_thumbnails_chunked(std::move(paths), stop);
    };
    o.light_rows = [](std::span<const db::PhotoRecord> rows) {
        (void)db::PhotoLibrary::shared().add_light_rows(rows);  // the batch's own write follows anyway
    };
    o.pipeline.blur_scores = &blur_score_inbox();
    o.pace = [] {
        core::pace_if_throttled();
        if (core::user_recently_active()) std::this_thread::sleep_for(std::chrono::milliseconds(60));
    };
    o.pipeline.phase = &core::phase_token();
    o.pipeline.duty_cycle = true;
    o.pipeline.batch_thread = true;
    o.on_db_count = [](std::uint64_t count) {
        bridge::index_state_update(count);
        // The photos just written can be read for text at once, with or without the CLIP model.
        start_text_pass_after_batch();
    };
    return o;
}

namespace {

using Publish = std::function<void(EmbedProgress)>;

std::string write_failure_text(const Error& e) {
    return e.code == ErrorCode::no_space ? fmt::format("磁盘空间不足，有空间后自动继续: {}", e.message) : e.message;
}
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
    std::unordered_set<std::string> known_ids = known ? std::move(*known) : std::unordered_set<std::string>{};
    // A photo whose batch write failed (a full disk) is listed without its vector: with a model
    // at hand this run embeds it again instead of taking it for done.
    if (options.embedder && !known_ids.empty())
        if (auto pending = db.paths_pending_embedding())
            for (const auto& p : *pending) known_ids.erase(core::photo_key(p));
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

// The full scan's plan for the pipeline: its rows go into the checkpoint once written, and the
// library count and the progress follow every batch.
PipelineTally run_batches(db::PhotoLibrary& db, const EmbedTaskOptions& options, const RunPlan& plan,
                          const Publish& publish, const Stopped& stopped) {
    const std::uint64_t f = plan.found;
    const std::uint64_t k = plan.known;
    const std::uint64_t n = plan.to_index.size();
    const PipelineSettings& settings = options.pipeline;
    log::info(kLog, "[Embed] Batch size: {} (EP: {})",
              std::max<std::size_t>(1, settings.batch_size ? settings.batch_size() : kDefaultIndexBatch),
              options.embedder.execution_provider ? options.embedder.execution_provider() : std::string());
    if (!settings.thumbnails) log::info(kLog, "[Embed] 本次索引不经任务队列生成缩略图（解码整图）");

    PipelinePlan pipeline;
    pipeline.paths = plan.to_index;
    pipeline.job.with_thumbnails = options.with_thumbnails;
    pipeline.job.embedder = options.embedder;
    pipeline.job.light_rows = options.light_rows;
    pipeline.job.pace = options.pace;
    std::uint64_t added = 0;
    std::uint64_t batches = 0;
    const auto began = std::chrono::steady_clock::now();
    CheckpointAppender checkpoint(options.checkpoint);
    pipeline.on_written = [&](std::span<const std::string> paths, std::span<const db::PhotoRecord> rows, std::size_t) {
        added += rows.size();
        log::debug(kLog, "[Embed] 已写入 {} 条（累计 {}）", rows.size(), added);
        checkpoint.append(paths);
        if (options.on_db_count) options.on_db_count(k + added);
    };
    // A write that failed is said in every progress until a batch is written again; on a full
    // disk the run waits for room and tries the batch again, saying so the whole time.
    pipeline.after_batch = [&](std::size_t next, const Error* write_failed) {
        publish(progress(fmt::format("已识别 {}/{} 张新照片", added, n), "recognize", added, n, k + added, true,
                         write_failed ? std::optional(write_failure_text(*write_failed)) : std::nullopt));
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        if (++batches % 10 == 0 && secs > 0)
            log::debug(kLog, "[Embed] progress: {}/{} ({:.2f} img/s, next={})", added, n,
                       static_cast<double>(added) / secs, next);
    };
    PipelineTally tally = run_pipeline(db, pipeline, settings, stopped);
    if (!tally.job_error && stopped())
        publish(progress(fmt::format("索引已停止（新增 {} 张）", added), "", added, f, k + added, false));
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
    const auto permit = wait_for_index_permit(stopped, std::chrono::milliseconds(50));
    if (!permit) {
        publish(progress("索引已停止（已索引 0 张）", "", 0, 0, 0, false));
        return 0;
    }

    auto planned = plan_run(db, options, publish, stopped);
    if (auto* ended = std::get_if<Result<std::uint64_t>>(&planned)) return std::move(*ended);
    const RunPlan& plan = std::get<RunPlan>(planned);
    const std::uint64_t f = plan.found;
    const std::uint64_t k = plan.known;
    publish(progress(fmt::format("发现 {} 张新照片，开始识别照片内容...", plan.to_index.size()), "recognize", 0, f, k,
                     true));

    PipelineTally tally = run_batches(db, options, plan, publish, stopped);
    if (tally.job_error) return std::unexpected(*tally.job_error);  // already says that joining the job failed

    const std::uint64_t added = tally.written;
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
    // Photos whose batch could not be written are not indexed: the run ends as failed, not done.
    std::optional<Error> unwritten;
    if (!was_stopped && tally.unwritten > 0) {
        unwritten = Error{tally.write_error->code,
                          fmt::format("{} 张照片未能写入: {}", tally.unwritten, tally.write_error->message)};
        summary = fmt::format("索引未完成 (扫描 {} 张, 新增 {} 张, 未写入 {} 张)", f, added, tally.unwritten);
    }
    publish(progress(summary, "", was_stopped ? added : f, f, k + added, false,
                     unwritten        ? std::optional(unwritten->message)
                     : failed.empty() ? std::nullopt
                                      : std::optional(fmt::format("{} 张图片处理失败", failed.size()))));
    log::info(kLog, "[Embed] {}", summary);
    if (!was_stopped) remove_quietly(options.checkpoint);
    if (options.on_db_count) options.on_db_count(k + added);
    core::trim_working_set();
    if (unwritten) return std::unexpected(*unwritten);
    return added;
}

}  // namespace qm::service
