#include "app/startup_threads.hpp"

#include <atomic>
#include <thread>

#include "app/app_flags.hpp"
#include "core/log/logger.hpp"
#include "ml/runtime/ort_load_state.hpp"
#include "app/ort_staging.hpp"
#include "app/summary_warmup.hpp"
#include "db/legacy_import.hpp"
#include "db/sql/library_database.hpp"
#include "platform/data_dirs.hpp"
#include "service/library/folders/source_status.hpp"
#include "service/models/ml_service.hpp"

namespace qm::app {
namespace {

constexpr std::string_view kLog = "quillmere_lib::app::startup_threads";

std::atomic<bool> g_model_thread_done{false};

using Clock = std::chrono::steady_clock;

void metadata_db_init_thread() {
    // Independent of the model load, so browsing works while models load or fail.
    const auto path = platform::photo_db_path();
    if (auto r = db::init_read_db(path); !r) {
        log::error(kLog, "[Startup] 只读元数据库初始化失败: {}", r.error().message);
        return;
    }
    log::info(kLog, "[Startup] 只读元数据库已就绪（独立于模型加载）: {}", quoted(path));
    db::migrate_sources_json();
    // Before anything looks at the folder records: words outside the vocabulary are rewritten.
    service::heal_source_status_vocabulary(db::read_db());
}

void model_init_thread() {
    wait_for_ui_ready();
    service::ml_startup();
    g_model_thread_done.store(true);
}

}  // namespace

void notify_ui_ready() {
    ui_ready().store(true);
    log::info(kLog, "[Startup] UI ready signal received");
}

void wait_for_ui_ready(std::chrono::milliseconds limit, std::chrono::milliseconds poll) {
    const auto start = Clock::now();
    for (;;) {
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
        if (ui_ready().load()) {
            log::info(kLog, "[Startup] UI was ready {}ms ago signal, starting model load", elapsed.count());
            return;
        }
        if (elapsed >= limit) {
            log::warn(kLog, "[Startup] UI ready signal timeout (45s), starting model load anyway");
            return;
        }
        std::this_thread::sleep_for(poll);
    }
}

bool run_ort_load_watchdog(const WatchdogDeps& d) {
    // The 30 s count from when the load began, not from start-up: the load itself
    // only starts once the UI is ready, which may take up to 45 s.
    std::optional<Clock::time_point> started;
    while (!(started = d.load_started())) {
        if (d.model_thread_done()) return false;
        std::this_thread::sleep_for(d.poll);
    }
    while (Clock::now() - *started < d.threshold) {
        if (!d.load_pending()) return false;
        std::this_thread::sleep_for(d.poll);
    }
    if (!d.load_pending() || !d.still_loading()) return false;
    log::warn(kLog,
              "[Startup] ORT DLL load still pending after 30s - init thread appears stuck (NOT necessarily antivirus; "
              "check ORT API version vs bundled DLL)");
    d.set_hint(kOrtWatchdogHint);
    while (d.still_loading()) std::this_thread::sleep_for(d.recheck);
    d.set_hint("");
    return true;
}

namespace {

// The library summaries take most of a second each at a million photos: computed once the first screen
// is up (and has had its first answers), the screens that show them open on them.
void summary_warm_thread() {
    wait_for_ui_ready();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    warm_library_summaries(db::read_db());
}

}  // namespace

void start_startup_threads() {
    std::thread(metadata_db_init_thread).detach();
    std::thread(summary_warm_thread).detach();
    std::thread(model_init_thread).detach();
    std::thread([] {
        WatchdogDeps deps;
        deps.load_started = ml::ort_load_started_at;
        deps.load_pending = ml::ort_load_pending;
        deps.model_thread_done = [] { return g_model_thread_done.load(); };
        deps.still_loading = [] {
            const auto s = service::model_state_watch().get();
            return s.loading && !s.clip_ready;
        };
        deps.set_hint = service::set_model_init_hint;
        run_ort_load_watchdog(deps);
    }).detach();
}

}  // namespace qm::app
