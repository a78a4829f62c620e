#include "service/indexing/work_resume.hpp"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "core/config.hpp"
#include "core/log/logger.hpp"
#include "core/path_rules.hpp"
#include "core/shared_state.hpp"
#include "core/written_event.hpp"
#include "db/photo_library.hpp"
#include "db/sql/library_database.hpp"
#include "db/vec/vec_store.hpp"
#include "records/json_codec.hpp"
#include "records/watch_states.hpp"
#include "service/indexing/embed_backfill.hpp"
#include "service/indexing/embed_batch_job.hpp"
#include "service/indexing/embed_task.hpp"
#include "service/indexing/model_wait.hpp"
#include "service/library/removals/index_clearing.hpp"
#include "service/library/folders/source_status.hpp"

namespace qm::service {

namespace {

// The process's embedding provider, set once at start (it lives as long as the process).
const ml::EmbeddingProvider* g_resume_embeddings = nullptr;

constexpr std::string_view kLog = "quillmere_lib::app::resume";
constexpr auto kWaitLimit = std::chrono::seconds(120);
constexpr auto kResumePoll = std::chrono::milliseconds(500);

std::mutex& resume_hooks_mutex() {
    static std::mutex m;
    return m;
}
ResumeHooks& resume_hooks() {
    static ResumeHooks h;
    return h;
}

void run_hook(std::function<void()> ResumeHooks::*member, std::string_view name) {
    std::function<void()> f;
    {
        std::lock_guard lock(resume_hooks_mutex());
        f = resume_hooks().*member;
    }
    if (f) f();
    else log::info(kLog, "[Resume] {}: not available in this build", name);
}

bool exiting() { return core::embed_stop_requested().load(); }

// The text pass starts 120 s after the resume: the start-up's own work (the first searches,
// thumbnails) goes first. The exit cuts the wait short and starts nothing.
std::atomic<std::chrono::milliseconds::rep> g_text_pass_delay_ms{120'000};
void start_text_pass_later() {
    std::thread([] {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(g_text_pass_delay_ms.load());
        while (std::chrono::steady_clock::now() < until) {
            if (exiting()) return;
            std::this_thread::sleep_for(kResumePoll);
        }
        if (!exiting()) run_hook(&ResumeHooks::ocr_backfill, "ocr_backfill_library");
    }).detach();
}

// Polls `ready` every 500 ms for up to 120 s; false on timeout or exit.
bool wait_until(const std::function<bool()>& ready) {
    const auto start = std::chrono::steady_clock::now();
    while (!ready()) {
        if (exiting() || std::chrono::steady_clock::now() - start > kWaitLimit) return false;
        std::this_thread::sleep_for(kResumePoll);
    }
    return true;
}

// The scans a kill or a crash cut short, run again; each folder marked done or failed after.
void resume_scans(const std::vector<std::string>& folders, const AppConfig& config, const ModelProbe& probe) {
    log::info(kLog, "[Resume] 发现 {} 个来源上次扫描未完成，自动续跑: {}", folders.size(),
              fmt::join(folders, ", "));
    run_hook(&ResumeHooks::start_thumbnail_generation, "start_thumbnail_generation");

    EmbedTaskOptions options = app_embed_options(config);
    options.folders = folders;
    if (probe.ready()) options.embedder = image_embedder(*g_resume_embeddings);
    auto token = std::make_shared<std::atomic<bool>>(false);
    const auto sink = [](const EmbedProgress& p) { ui_events::emit_written(kEmbedProgressEvent, json::written(p)); };
    auto result = run_embed_task(db::PhotoLibrary::shared(), options, sink, token);
    if (result && (token->load() || exiting())) {
        log::info(kLog, "[Resume] 续跑已停止（新增 {} 张），来源保持未完成状态", *result);
        return;
    }
    if (result) {
        for (const auto& dir : folders) refresh_source_status(db::read_db(), dir, SourceState::done, std::nullopt, false);
        log::info(kLog, "[Resume] 续跑完成，{} 个来源已标记为 done", folders.size());
        start_text_pass_later();
        return;
    }
    for (const auto& dir : folders)
        refresh_source_status(db::read_db(), dir, SourceState::error, result.error().message, std::nullopt);
    log::error(kLog, "[Resume] 续跑失败: {}", result.error().message);
}

void resume_interrupted_work() {
    const ModelProbe probe = model_probe(*g_resume_embeddings);
    const bool installed = probe.installed() || probe.ready();
    if (!installed) {
        log::info(kLog, "[Resume] CLIP 模型未下载，以基础模式续跑（零向量占位）");
    } else if (!wait_until(probe.ready)) {
        log::warn(kLog, "[Resume] 等待模型加载超时，跳过自动续跑");
        return;
    }
    if (!wait_until([] { return db::read_db() != nullptr && db::current_vec_store().has_value(); })) {
        log::warn(kLog, "[Resume] 等待 VectorDb 初始化超时，跳过自动续跑");
        return;
    }
    run_hook(&ResumeHooks::refresh_thumbnail_gen_state, "refresh_thumbnail_gen_state");
    run_hook(&ResumeHooks::seed_preset_smart_albums, "seed_preset_smart_albums");
    if (auto removed = db::PhotoLibrary::shared().dedup_image_records(); removed && *removed > 0)
        log::info(kLog, "[Resume] 启动时清理了 {} 条重复记录", *removed);
    heal_source_status_vocabulary(db::read_db());
    // Rows a killed run left without a vector (its light rows, placeholders) need no new scan:
    // the vector backfill completes them once the engine can embed.
    if (probe.ready()) {
        if (auto pending = db::PhotoLibrary::shared().paths_pending_embedding(); pending && !pending->empty())
            launch_embed_backfill(BackfillTrigger::pending_rows, *g_resume_embeddings);
    }

    auto config = core::load_config();
    if (!config) {
        // Defaults would make every folder look removed: nothing is deleted on a guess.
        log::warn(kLog, "[Resume] 读取设置失败，跳过自动续跑: {}", config.error().message);
        return;
    }
    // A folder removal or exclusion that a kill cut short left its photos behind the settings;
    // photos outside the sources that no removal noted stay until their folder is removed.
    const IndexPlaces places = app_index_places();
    if (auto gone = finish_noted_removals(places); !gone)
        log::warn(kLog, "[Resume] 完成上次中断的移除失败: {}", gone.error().message);
    if (auto outside = count_photos_outside_sources(places, *config); outside && *outside > 0)
        log::info(kLog, "[Resume] {} 张照片不在任何来源文件夹下，已保留（添加或移除其文件夹后处理）", *outside);
    auto rows = list_sources(db::read_db());
    if (!rows) {
        log::warn(kLog, "[Resume] Failed to read source statuses: {}", rows.error().message);
        return;
    }
    // The wait above can outlast the first-run guide, which marks its new folder "scanning" and
    // starts that scan itself: such a folder is no interrupted work.
    const auto sorted = sort_unfinished_sources(*rows, config->image_dirs, reported_scanning_this_run);
    if (!sorted.scanned_this_run.empty())
        log::info(kLog, "[Resume] {} 个来源正由本次运行扫描，不再续跑: {}", sorted.scanned_this_run.size(),
                  fmt::join(sorted.scanned_this_run, ", "));
    if (!sorted.stopped_by_user.empty())
        log::info(kLog, "[Resume] {} 个来源上次为用户主动停止，不自动续跑（等待手动继续）: {}",
                  sorted.stopped_by_user.size(), fmt::join(sorted.stopped_by_user, ", "));
    for (const auto& dir : sorted.removed) remove_source_status(db::read_db(), dir);
    if (!sorted.removed.empty())
        log::info(kLog, "[Resume] 已清理 {} 条已从配置移除的来源残留状态: {}", sorted.removed.size(),
                  fmt::join(sorted.removed, ", "));
    if (sorted.to_resume.empty()) {
        start_text_pass_later();
        return;
    }
    resume_scans(sorted.to_resume, *config, probe);
}

}  // namespace

void set_resume_text_pass_delay(std::chrono::milliseconds delay) { g_text_pass_delay_ms = delay.count(); }

UnfinishedSources sort_unfinished_sources(const SourceStatuses& rows, const std::vector<std::string>& image_dirs,
                                          const std::function<bool(std::string_view)>& this_run) {
    UnfinishedSources out;
    std::vector<std::string> keys;
    for (const auto& d : image_dirs) keys.push_back(core::normalize_source_key(d));
    for (const auto& [dir, row] : rows.sources) {
        if (!unfinished_status(row.status)) continue;
        const std::string key = core::normalize_source_key(dir);
        if (std::find(keys.begin(), keys.end(), key) == keys.end()) out.removed.push_back(dir);
        else if (row.stopped_manually) out.stopped_by_user.push_back(dir);
        else if (this_run && this_run(dir)) out.scanned_this_run.push_back(dir);
        else out.to_resume.push_back(dir);
    }
    return out;
}

void set_resume_hooks(ResumeHooks h) {
    std::lock_guard lock(resume_hooks_mutex());
    resume_hooks() = std::move(h);
}

void start_resume_interrupted_work(const ml::EmbeddingProvider& embeddings) {
    g_resume_embeddings = &embeddings;
    try {
        std::thread(resume_interrupted_work).detach();
    } catch (const std::system_error& e) {
        log::warn(kLog, "[Resume] 续跑线程启动失败: {}", e.what());
    }
}

}  // namespace qm::service
