/*
 * Takes one indexing run from its first checks to its closing message. run_embed_images tests the
 * data folder, claims the shared running flag and waits for the model; the scan follows only if
 * the model is ready or absent, and other outcomes close the run early. During the scan one sink
 * passes each progress value to the shared status, the caller's channel and the event, in that
 * order. Once the scan has returned, the folder recounts go to a background job that does not hold
 * up the caller.
 */
#include "service/indexing/embed_run.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include <boost/asio/post.hpp>

#include "core/config.hpp"
#include "core/log/logger.hpp"
#include "core/runtime.hpp"
#include "core/shared_state.hpp"
#include "core/written_event.hpp"
#include "db/photo_library.hpp"
#include "db/sql/library_database.hpp"
#include "records/json_codec.hpp"
#include "records/watch_states.hpp"
#include "service/library/folders/source_status.hpp"

namespace qm::service {

namespace {

constexpr std::string_view kLog = "quillmere_lib::service::search";

// The record's own text on the channel and the event alike: declared order, error as null.
json::Text progress_text(const EmbedProgress& p) { return json::written(p); }

json::Text closing(std::string status, std::optional<std::string> error = std::nullopt) {
    EmbedProgress p;
    p.status = std::move(status);
    p.error = std::move(error);
    return progress_text(p);
}

json::Text running_value(std::string status) {
    EmbedProgress p;
    p.status = std::move(status);
    p.is_running = true;
    return progress_text(p);
}

// Each folder's status from real counts after a run; the walks may outlast the command. One job
// takes the folders in turn: a parent's record removes its sub-folders' records, and two
// refreshes side by side could each miss the other's row.
void refresh_sources(std::vector<std::string> folders, SourceState hint, std::optional<std::string> error,
                     std::optional<bool> stopped_manually) {
    if (folders.empty()) return;
    // The job owns its folder list and error text, because it can still be running after
    // run_embed_images has returned.
    auto job = [folders = std::move(folders), hint, error = std::move(error), stopped_manually] {
        for (const auto& dir : folders) refresh_source_status(db::read_db(), dir, hint, error, stopped_manually);
    };
    // If the process runtime cannot be started, the recount still happens, on a detached thread of
    // its own.
    if (auto rt = core::start_process_runtime()) boost::asio::post((*rt)->blocking(), std::move(job));
    else std::thread(std::move(job)).detach();
}

// Clears the running flag at every return.
struct EmbedRunningFlag {
    ~EmbedRunningFlag() { core::embed_status()->lock()->running = false; }
};

}  // namespace

Result<void> check_data_folder_writable(const std::filesystem::path& dir) {
    // A probe file, not access(2): root passes every permission test, a read-only mount does not.
    std::string name = (dir / ".write-check-XXXXXX").string();
    // mkstemp replaces the X characters inside `name`, so the unlink below removes the very file
    // made here.
    const int fd = ::mkstemp(name.data());
    if (fd < 0) {
        // errno is saved first, since building the message may call functions that change it.
        const int err = errno;
        return fail(ErrorCode::io, "数据文件夹无法写入，索引未开始 ({}): {}", dir.string(), std::strerror(err));
    }
    ::close(fd);
    ::unlink(name.c_str());
    return {};
}

Result<std::string> run_embed_images(const ml::EmbeddingProvider& embeddings, const CancelToken& token,
                                     const ProgressSend& send) {
    return run_embed_images(embeddings, model_probe(embeddings), kModelWaitLimit, token, send);
}

Result<std::string> run_embed_images(const ml::EmbeddingProvider& embeddings, const ModelProbe& probe,
                                     std::chrono::milliseconds model_wait, const CancelToken& token,
                                     const ProgressSend& send, const std::filesystem::path& data_dir) {
    // Comes before the flag is claimed, so a refusal leaves nothing to undo.
    if (auto writable = check_data_folder_writable(data_dir); !writable) {
        log::warn(kLog, "[Embed] {}", writable.error().message);
        return std::unexpected(writable.error());
    }
    {
        auto status = core::embed_status()->lock();
        // Test and set happen under one lock; with separate locks two starts could both see false
        // and both run.
        if (status->running) return fail(ErrorCode::busy, "索引任务已在运行中");
        status->running = true;
    }
    // Must stay below the busy return: built earlier, it would clear the flag of the run that is
    // still going. Being declared before `scope`, it is destroyed after it, so no new run can
    // claim the flag until this run's scope has ended.
    EmbedRunningFlag clear_running;
    EmbedRunScope scope(token);  // stop_embed reaches the wait for the model too

    send(running_value("正在准备..."), true);

    // An unreadable configuration does not stop the run; a default AppConfig takes its place.
    const AppConfig config = core::load_config().value_or(AppConfig{});
    EmbedTaskOptions options = app_embed_options(config);

    const ModelWait model = wait_for_embed_model(token, probe, model_wait);
    switch (model.state) {
        case ModelWaitState::absent:
            send(running_value("AI 引擎未下载，先以基础模式索引照片..."), true);
            log::info(kLog, "[Embed] CLIP 未下载，以零向量占位模式索引（has_embedding=false）");
            break;
        case ModelWaitState::ready:
            options.embedder = image_embedder(embeddings);
            break;
        // This and the next two cases return a status word as a successful Result, with any error
        // text in the closing value. They leave before the scan, so no folder status is recounted.
        case ModelWaitState::stopped:
            send(closing("已取消"), false);
            return "stopped";
        case ModelWaitState::failed:
            send(closing("模型加载失败", fmt::format("AI 引擎加载失败: {}", model.error)), false);
            return "model_error";
        case ModelWaitState::timed_out:
            send(closing("模型加载超时", "模型加载超时"), false);
            return "model_timeout";
    }

    // Keeps each value's three deliveries together, so reports from different threads cannot
    // interleave.
    std::mutex sink_mutex;
    const auto sink = [&](const EmbedProgress& p) {
        std::lock_guard lock(sink_mutex);
        {
            // The inner block releases the status lock before `send` and the event run, so code
            // called from them can take that lock.
            auto status = core::embed_status()->lock();
            status->status = p.status;
            status->error = p.error;
            status->current = p.current;
            status->total = p.total;
        }
        const json::Text text = progress_text(p);
        send(text, true);
        ui_events::emit_written(kEmbedProgressEvent, text);
    };
    auto result = run_embed_task(db::PhotoLibrary::shared(), options, sink, token);
    // Waits for a sink call still in progress, so the closing value cannot be overtaken by an
    // older progress value.
    std::lock_guard lock(sink_mutex);
    if (result) {
        // The task's success result does not say whether it was cut short, so the token decides. A
        // stop that arrives just after the last photo is therefore also reported as stopped.
        const bool stopped = token->load();
        send(closing(stopped ? fmt::format("索引已停止（新增 {} 张）", *result)
                             : fmt::format("索引完成，新增 {} 张", *result)),
             false);
        refresh_sources(options.folders, SourceState::done, std::nullopt, stopped);
    } else {
        send(closing(fmt::format("索引过程出错: {}", result.error().message), result.error().message), false);
        refresh_sources(options.folders, SourceState::error, result.error().message, std::nullopt);
    }
    // A failed scan returns this too; its error has already gone out in the closing value and to
    // the folder statuses.
    return "started";
}

}  // namespace qm::service
