#include "app/setup_app.hpp"

#include <algorithm>
#include <thread>

#include "app/app_exit.hpp"
#include "app/app_flags.hpp"
#include "app/ipc/ocr_ipc.hpp"
#include "app/ipc/album_ipc.hpp"
#include "app/ipc/backup_ipc.hpp"
#include "app/ipc/browse_ipc.hpp"
#include "app/ipc/bridge_ipc.hpp"
#include "app/ipc/governor_ipc.hpp"
#include "app/ipc/library_sync_ipc.hpp"
#include "app/ipc/embed_ipc.hpp"
#include "app/ipc/folder_ipc.hpp"
#include "app/ipc/cleanup_ipc.hpp"
#include "app/ipc/library_ipc.hpp"
#include "app/ipc/listing_ipc.hpp"
#include "app/ipc/places_ipc.hpp"
#include "app/ipc/tagging_ipc.hpp"
#include "app/ipc/model_ipc.hpp"
#include "app/ipc/indexing_ipc.hpp"
#include "app/ipc/search_ipc.hpp"
#include "app/ipc/settings_ipc.hpp"
#include "app/ipc/thumbnail_ipc.hpp"
#include "app/ipc/update_ipc.hpp"
#include "app/ipc/usage_ipc.hpp"
#include "app/ort_staging.hpp"
#include "app/periodic.hpp"
#include "app/startup_threads.hpp"
#include "app/window_geometry.hpp"
#include "bridge/registration.hpp"
#include "build_info.hpp"
#include "core/config.hpp"
#include "core/env_switches.hpp"
#include "core/governor/fullscreen_watch.hpp"
#include "core/governor/governor.hpp"
#include "core/governor/hardware_profile.hpp"
#include "core/log/logger.hpp"
#include "core/governor/mem_watch.hpp"
#include "core/log/panic_hook.hpp"
#include "core/governor/power_watch.hpp"
#include "core/runtime.hpp"
#include "core/shared_state.hpp"
#include "db/photo_library.hpp"
#include "db/sql/library_database.hpp"
#include "ml/worker/clip_worker_pool.hpp"
#include "ml/hub.hpp"
#include "platform/child_process.hpp"
#include "platform/data_dirs.hpp"
#include "records/json_codec.hpp"
#include "service/albums/smart_albums.hpp"
#include "service/cleanup/duplicates_cache.hpp"
#include "service/indexing/automatic/auto_indexer.hpp"
#include "service/indexing/background_status.hpp"
#include "service/indexing/batch_hooks.hpp"
#include "service/indexing/blur_scores.hpp"
#include "service/indexing/embed_backfill.hpp"
#include "service/indexing/embed_task.hpp"
#include "service/indexing/work_resume.hpp"
#include "service/library/derived_caches.hpp"
#include "service/library/folders/source_status.hpp"
#include "service/models/ml_service.hpp"
#include "service/models/model_files.hpp"
#include "service/ocr/ocr_backfill.hpp"
#include "service/search/query_embedding.hpp"
#include "service/thumbnails/thumbnail_auto_fill.hpp"
#include "service/thumbnails/thumbnail_generation.hpp"
#include "service/thumbnails/thumbnail_progress.hpp"
#include "service/updates/updater.hpp"

namespace qm::app {
namespace {

constexpr std::string_view kLog = "quillmere_lib::app::setup";
constexpr const char* kPackageName = "quillmere";
constexpr std::chrono::seconds kReachCheckPeriod{3};


void apply_auto_index_default() {
    auto saved = core::edit_config([](AppConfig& c) {
        if (c.auto_index_default_applied) return false;
        c.auto_index_enabled = true;
        c.auto_index_default_applied = true;
        return true;
    });
    if (!saved) log::warn(kLog, "[Startup] 保存自动索引默认开启迁移失败: {}", saved.error().message);
    else if (*saved) log::info(kLog, "[Startup] auto_index_enabled 已迁移为默认开启");
}

// The exit tells the embed task to stop and waits while it holds its run lock.
void register_exit_hooks() {
    add_exit_stop_signal([] {
        core::embed_stop_requested().store(true);
        service::request_embed_stop();
    });
    add_exit_busy_probe([] { return service::exit_busy_check(); });
    add_exit_stop_signal([] { service::settle_auto_index_for_exit(); });
    // Text recognition: the backfill leaves its waits, the workers' children are killed and
    // their owner threads end, so none outlives the exit's wait.
    add_exit_stop_signal([] { service::stop_ocr_backfill_for_exit(); });
    add_exit_busy_probe([] { return service::ocr_backfill_busy(); });
    set_index_status_source([] { return service::index_status_text(); });
}

// The main window where there is one: its last place, and shown unless an autostart keeps it
// in the tray; its place is saved whenever it moved.
void open_main_window(const StartupContext& ctx) {
    AppHost& host = *ctx.host;
    if (host.has_main_window()) {
        restore_window_state(host);
        if (ctx.io != nullptr) {
            run_every(*ctx.io, std::chrono::milliseconds(800), std::chrono::milliseconds(800), [h = ctx.host] {
                if (window_geometry_dirty().exchange(false) && h->has_main_window()) save_window_state(*h);
            });
        }
        if (launched_by_autostart(ctx.args) && ctx.show_tray_icon) {
            log::info(kLog, "[Startup] Autostart with tray enabled -> main window hidden to tray.");
        } else {
            host.show_main_window();
        }
    }
}

// What the resumed and the automatic indexing set off in the other services.
void install_resume_hooks() {
    service::set_resume_hooks(service::ResumeHooks{
        [] { service::refresh_thumbnail_gen_state(); },
        [] {
            if (auto db = db::wait_read_db(std::chrono::seconds(60))) service::seed_preset_smart_albums(*db);
        },
        [] {
            if (auto r = service::start_thumbnail_generation(); !r)
                log::warn(kLog, "[Startup] thumbnail generation after the resume failed: {}", r.error().message);
        },
        [] { service::start_ocr_backfill(); },
    });
    // Asked after every batch either indexing road writes: a run going on takes the new photos
    // up itself, so it is not asked (and does not log a refused start) once a batch.
    service::set_auto_index_hooks(service::AutoIndexHooks{[] {
        if (!service::ocr_backfill_running()) service::start_ocr_backfill();
    }});
}

}  // namespace

bool launched_by_autostart(const std::vector<std::string>& args) {
    return std::find(args.begin(), args.end(), "--autostart") != args.end();
}

Result<void> setup_app(const StartupContext& ctx) {
    AppHost& host = *ctx.host;
    // The name is fixed for this process; children get it through their spawn environment.
    platform::set_app_name(kPackageName);
    register_exit_hooks();
    const auto log_options = log::log_options_from_env();
    if (auto r = log::init_logging(log_options); !r)
        std::fprintf(stderr, "[Logger] Failed to initialize logging: %s\n", r.error().message.c_str());
    // After the log file exists, so that the last words of a crash reach it as well.
    log::install_panic_hook(log_options.backtrace, log::log_file_fd);

    core::start_fullscreen_watch();
    core::log_hardware_profile();
    log::info(kLog, "[Startup] Application starting up, version={}, app_name={}", build_info::version, kPackageName);
    log::info(kLog, "[Startup] 运行环境: {}（日志级别 {}）; 分相调度={}", "正式", "info",
              core::phase_mode_enabled() ? "开" : "关（QUILLMERE_PHASE_MODE=0）");
    if (ctx.io != nullptr) start_behavior_maintenance_task(*ctx.io);
    // The update switches are read (and logged) once, at start.
    (void)service::updater_config();

    const auto folders = find_staging_folders(platform::app_data_dir());
    stage_onnx_runtime(folders);
    resolve_resource_model_dir(folders.resource_dir);

    bridge::register_bridges();

    if (ctx.io != nullptr) core::start_system_load_publisher(ctx.io->get_executor());
    core::start_mem_watch();
    core::start_power_watch();
    ml::install_clip_worker_pool();
    ml::init_ai_hub();
    log::info(kLog, "[MlService] Initializing ML service...");
    service::init_ml_service();
    // A changed image model has every stored vector made again.
    service::set_model_changed_hook(
        [] { service::launch_embed_backfill(service::BackfillTrigger::model_changed, ml::ai_hub()); });
    service::model_state_update(true);

    start_startup_threads();
    log::info(kLog, "[MlService] Starting model initialization in background thread");
    // Blur scores of the thumbnail jobs go to the library (waiting for rows not written yet).
    service::install_blur_score_sink();
    // A removal or a move makes the last duplicate scan's findings stale.
    service::set_derived_cache_drop(service::invalidate_duplicates_cache);
    start_thumbnail_services();
    // After a whole-library text-recognition pass the idle thumbnail fill-in gets its turn.
    service::set_ocr_backfill_end_hook([] { service::spawn_thumbnail_auto_fill(); });

    if (auto tray = host.build_tray(ctx.show_tray_icon); !tray) return tray;

    open_main_window(ctx);

    if (ctx.io != nullptr) {
        run_every(*ctx.io, std::chrono::milliseconds(0), std::chrono::seconds(2),
                  [h = ctx.host] { h->set_tray_status(index_status_text().value_or("空闲")); });
        // A drive unplugged or a folder moved away says nothing: the window hears of it from here.
        // The look at each folder may hang on a network mount, so it runs on the blocking pool.
        run_every_on(*ctx.io, core::runtime().blocking(), kReachCheckPeriod, kReachCheckPeriod,
                     [] { service::announce_reach_changes(db::read_db()); });
    }
    // Seeded as soon as the library is open; the resume seeds again after its waits (a no-op then).
    std::thread([] {
        if (auto db = db::wait_read_db(std::chrono::seconds(60))) service::seed_preset_smart_albums(*db);
    }).detach();
    install_resume_hooks();
    service::start_resume_interrupted_work(ml::ai_hub());
    apply_auto_index_default();
    service::start_auto_indexer(ml::ai_hub());
    return {};
}

void register_app_commands(Dispatcher& d, std::vector<std::string> restart_argv) {
    register_bridge_commands(d);
    register_settings_commands(d);
    register_governor_commands(d);
    register_thumbnail_commands(d);
    register_embed_commands(d, ml::ai_hub());
    register_model_commands(d, ml::ai_hub());
    register_library_sync_commands(d);
    register_indexing_commands(d, ml::ai_hub());
    register_search_commands(d, ml::ai_hub());
    register_listing_commands(d);
    register_browse_commands(d, ml::ai_hub());
    register_places_commands(d);
    register_folder_commands(d);
    register_library_commands(d);
    register_ocr_commands(d);
    register_album_commands(d);
    register_backup_commands(d);
    register_usage_commands(d);
    register_update_commands(d);
    register_cleanup_commands(d);
    register_tagging_commands(d);
    d.add("notify_ui_ready", [](const CallContext&) -> IpcResult {
        notify_ui_ready();
        return nlohmann::json(nullptr);
    });
    d.add("resolve_close_behavior", [](const CallContext& c) -> IpcResult {
        auto minimize = c.arg<bool>("minimize");
        if (!minimize) return std::unexpected(minimize.error());
        auto remember = c.arg<bool>("remember");
        if (!remember) return std::unexpected(remember.error());
        if (c.host() == nullptr) return fail("no application shell");
        AppHost* host = c.host();
        auto r = resolve_close_behavior(*host, *minimize, *remember, [host] { spawn_graceful_exit(*host); });
        if (!r) return std::unexpected(r.error());
        return nlohmann::json(nullptr);
    });
    // The restart forks, waits for the helper's first fork and then for the graceful exit (up to
    // its limit): blocking work, kept off the runtime's few threads, which other commands need.
    d.add_off_thread("restart_app", [argv = std::move(restart_argv)](const CallContext& c) -> IpcResult {
        if (c.host() == nullptr) return fail("no application shell");
        const auto exe = platform::relaunch_program();
        if (!exe) return std::unexpected(exe.error());
        if (auto r = spawn_relaunch(exe->string(), argv); !r) return std::unexpected(r.error());
        log::info(kLog, "[Restart] Scheduled relaunch, exiting current process gracefully");
        graceful_exit(*c.host());
        return nlohmann::json(nullptr);
    });
}

}  // namespace qm::app
