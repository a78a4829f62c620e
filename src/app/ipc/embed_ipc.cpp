#include "app/ipc/embed_ipc.hpp"

#include <thread>

#include <boost/asio/post.hpp>

#include "bridge/throttled_channel.hpp"
#include "core/governor/background_phase.hpp"
#include "core/config.hpp"
#include "core/log/logger.hpp"
#include "core/runtime.hpp"
#include "core/shared_state.hpp"
#include "core/written_event.hpp"
#include "db/photo_library.hpp"
#include "records/json_codec.hpp"
#include "records/watch_states.hpp"
#include "service/indexing/embed_task.hpp"
#include "service/indexing/model_wait.hpp"
#include "service/library/source_status.hpp"

namespace qm::app {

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

// Each folder's status from real counts after a run; the walks may outlast the command. One job
// takes the folders in turn: a parent's record removes its sub-folders' records, and two
// refreshes side by side could each miss the other's row.
void refresh_sources(std::vector<std::string> folders, std::string hint, std::optional<std::string> error,
                     std::optional<bool> stopped_manually) {
    if (folders.empty()) return;
    auto job = [folders = std::move(folders), hint = std::move(hint), error = std::move(error), stopped_manually] {
        for (const auto& dir : folders)
            service::refresh_source_status(db::read_db(), dir, hint, error, stopped_manually);
    };
    if (auto rt = core::start_process_runtime()) boost::asio::post((*rt)->blocking(), std::move(job));
    else std::thread(std::move(job)).detach();
}

// Clears the running flag at every return.
struct RunningFlag {
    ~RunningFlag() { core::embed_status()->lock()->running = false; }
};

IpcResult embed_images_stream(const CallContext& call, const ml::EmbeddingProvider& embeddings) {
    const auto channel = call.args().contains("onProgress")
                             ? bridge::ThrottledChannel::from_arg(call.args()["onProgress"])
                             : std::nullopt;
    // A failed channel send is the UI's loss only: the run goes on.
    const auto send = [&](const json::Text& m, bool throttled) {
        if (!channel) return;
        (void)(throttled ? channel->send_throttled(m) : channel->send(m));
    };
    {
        auto status = core::embed_status()->lock();
        if (status->running) return fail("索引任务已在运行中");
        status->running = true;
    }
    RunningFlag clear_running;
    auto token = std::make_shared<std::atomic<bool>>(false);
    service::EmbedRunScope scope(token);  // stop_embed reaches the wait for the model too

    EmbedProgress preparing;
    preparing.status = "正在准备...";
    preparing.is_running = true;
    send(progress_text(preparing), true);

    const AppConfig config = core::load_config().value_or(AppConfig{});
    service::EmbedTaskOptions options = service::app_embed_options(config);

    const service::ModelWait model = service::wait_for_embed_model(token, service::model_probe(embeddings));
    switch (model.state) {
        case service::ModelWaitState::absent: {
            EmbedProgress basic;
            basic.status = "AI 引擎未下载，先以基础模式索引照片...";
            basic.is_running = true;
            send(progress_text(basic), true);
            log::info(kLog, "[Embed] CLIP 未下载，以零向量占位模式索引（has_embedding=false）");
            break;
        }
        case service::ModelWaitState::ready:
            options.embedder = service::image_embedder(embeddings);
            break;
        case service::ModelWaitState::stopped:
            send(closing("已取消"), false);
            return nlohmann::json{{"status", "stopped"}};
        case service::ModelWaitState::failed:
            send(closing("模型加载失败", fmt::format("AI 引擎加载失败: {}", model.error)), false);
            return nlohmann::json{{"status", "model_error"}};
        case service::ModelWaitState::timed_out:
            send(closing("模型加载超时", "模型加载超时"), false);
            return nlohmann::json{{"status", "model_timeout"}};
    }

    std::mutex sink_mutex;
    const auto sink = [&](const EmbedProgress& p) {
        std::lock_guard lock(sink_mutex);
        {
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
    auto result = service::run_embed_task(db::PhotoLibrary::shared(), options, sink, token);
    std::lock_guard lock(sink_mutex);
    if (result) {
        const bool stopped = token->load();
        send(closing(stopped ? fmt::format("索引已停止（新增 {} 张）", *result)
                             : fmt::format("索引完成，新增 {} 张", *result)),
             false);
        refresh_sources(options.folders, "done", std::nullopt, stopped);
    } else {
        send(closing(fmt::format("索引过程出错: {}", result.error().message), result.error().message), false);
        refresh_sources(options.folders, "error", result.error().message, std::nullopt);
    }
    return nlohmann::json{{"status", "started"}};
}

}  // namespace

void register_embed_commands(Dispatcher& d, const ml::EmbeddingProvider& embeddings) {
    // A run holds its thread for minutes: never one of the asynchronous runtime's.
    d.add_off_thread("embed_images_stream",
                     [&embeddings](const CallContext& call) { return embed_images_stream(call, embeddings); });
    d.add("stop_embed", [](const CallContext&) -> IpcResult {
        service::request_embed_stop();
        // The running flag stays until the stopped run has returned (the command clears it).
        core::embed_status()->lock()->status = "Stopped by user";
        log::info(kLog, "[Embed] Stop requested by user");
        return nlohmann::json{{"stopping", true}};
    });
}

}  // namespace qm::app
