/*
 * Runs the loading pass that opens the vector store, has the text-recognition files checked and
 * starts the CLIP engine under a watchdog, then publishes the outcome. The start-up load and a
 * load requested later both finish in model_state_update, which copies the engine hub's answers
 * and a fresh file check into the watched state. The hub answers for readiness and error text,
 * while the watch holds the loading flag that turns away a second requested load. Once the engine
 * is ready, a timer offers idle engines for unloading every minute or so.
 */
#include "service/models/ml_service.hpp"

#include <atomic>
#include <set>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "bridge/watch_catalogue.hpp"
#include "core/guarded.hpp"
#include "core/log/logger.hpp"
#include "core/runtime.hpp"
#include "core/ui_events.hpp"
#include "db/legacy_import.hpp"
#include "db/photo_writes.hpp"
#include "db/sql/library_database.hpp"
#include "core/sqlite/sql_statement.hpp"
#include "db/photo_library.hpp"
#include "ml/hub.hpp"
#include "ml/runtime/ort_runtime.hpp"
#include "ocr/ocr_hub.hpp"
#include "platform/data_dirs.hpp"
#include "records/json_codec.hpp"
#include "service/models/model_files.hpp"
#include "service/models/model_identity.hpp"

namespace qm::service {
namespace {

core::Guarded<std::function<void()>>& model_changed_hook() {
    static core::Guarded<std::function<void()>> hook;
    return hook;
}

void run_model_changed_hook() {
    // Run outside the lock: the hook starts a whole backfill.
    const auto hook = model_changed_hook().with([](const std::function<void()>& f) { return f; });
    if (hook) hook();
}

constexpr std::string_view kLog = "quillmere_lib::service::ml_service";
constexpr int kWatchdogLimitSecs = 300;
constexpr auto kIdlePassInterval = std::chrono::seconds(60);

// An error, such as a folder that may not be searched, reads as absent instead of throwing.
bool file_exists(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

std::optional<std::size_t> vec_store_entries() {
    auto store = db::current_vec_store();
    if (!store || !*store) return std::nullopt;
    return (*store)->current_snapshot()->rows();
}

Result<void> open_library_vectors() {
    db::remove_legacy_vector_files();
    // A failed open is only logged; read_db() below decides whether to go on, and null ends the
    // opening, since the vector store is opened over that database.
    if (auto r = db::init_read_db(platform::photo_db_path()); !r)
        log::warn(kLog, "[VectorDb] 只读库初始化失败，UI 读将回退主库: {}", r.error().message);
    db::LibraryDatabase* rdb = db::read_db();
    if (rdb == nullptr) return fail("relational_db 未初始化，无法读取 vec_row");
    const fs::path data_dir = platform::app_data_dir();
    // The first store published in the process stays; a later open only re-reads the file.
    auto store = db::current_vec_store();
    auto opened = (store && *store) ? db::open_vector_store(*rdb, data_dir) : db::open_shared_vector_store(*rdb, data_dir);
    if (!opened) return fail("VecStore::open 失败: {}", opened.error().message);
    log::info(kLog, "[VectorDb] vec.f16 已打开：base_dir={}, dim={}, entries={}", data_dir.string(), db::kEmbeddingDim,
              vec_store_entries().value_or(0));
    return {};
}


void run_idle_checks() {
    ml::ai_hub().unload_if_idle();
    (void)ocr::text_recogniser().unload_if_idle();
}

// The application process only confirms the text-recognition files here (the workers load
// them; the digests are read once per file version); a failure leaves the application running
// without text recognition. Inline in the pass: a detached thread could outlive the process's
// statics at exit.
void ocr_engine_init_task() {
    if (auto r = ocr::text_recogniser().prepare(ocr_model_dir()); !r) {
        log::warn(kLog, "[MlService] OCR engine init failed (degraded mode): {}", r.error().message);
    }
}

// One pass a minute, the next one armed when the checks have ended; the checks themselves may
// wait for a released engine, so they run on the blocking pool.
void arm_idle_pass(std::shared_ptr<boost::asio::steady_timer> timer, boost::asio::thread_pool* blocking) {
    // The handler holds the timer, so the chain keeps itself alive between passes, and a cancelled
    // wait ends it. Passes of one chain cannot overlap: checks that take 20 s put the next pass 80
    // s after the start of this one.
    timer->expires_after(kIdlePassInterval);
    timer->async_wait([timer, blocking](const boost::system::error_code& ec) {
        if (ec) return;
        boost::asio::post(*blocking, [timer, blocking] {
            run_idle_checks();
            arm_idle_pass(timer, blocking);
        });
    });
}

}  // namespace

bool clip_ready() { return ml::ai_hub().ready(); }
std::string inference_backend() { return ml::ai_hub().execution_provider(); }

nlohmann::json ModelStatus::to_json() const {
    return nlohmann::json{{"exists", exists},       {"version", "onnxruntime-clip"}, {"model_dir", model_dir},
                          {"required_version", "1.0"}, {"download_url", ""},          {"size_mb", 0},
                          {"clip_ready", clip_ready}};
}

// Replaces any earlier hook; an empty function switches it off. The hook is read only when a load
// finds vectors to remake, so one installed after that misses the load.
void set_model_changed_hook(std::function<void()> hook) { *model_changed_hook().lock() = std::move(hook); }

ModelStatus model_status() {
    const fs::path dir = get_model_dir();
    ModelStatus s;
    s.exists = file_exists(dir / kClipImageModelFile) && file_exists(dir / kClipTextModelFile);
    s.model_dir = dir.string();
    log::info(kLog, "[MlService] model_status: model_dir={}", s.model_dir);
    s.clip_ready = ml::ai_hub().ready();
    return s;
}

// This cannot interrupt a hung load: it only hands the hub an error text while the loading thread
// stays blocked. By default 300 checks one second apart give the 300 s of the message, which is a
// constant and does not follow the arguments. Each check comes after a sleep, so a load that ends
// after 2.3 s is noticed at the third check, about 3 s in.
void clip_init_watchdog(const std::shared_ptr<std::atomic<bool>>& done, std::string model_dir,
                        std::chrono::milliseconds tick, int checks) {
    for (int i = 0; i < checks; ++i) {
        std::this_thread::sleep_for(tick);
        if (done->load()) return;
    }
    // The engine may be up before the flag is set, since the pass sets it only after load returns;
    // a timeout text would then contradict a ready engine.
    if (ml::ai_hub().ready()) return;
    log::error(kLog, "[MlService] Watchdog: CLIP engine init exceeded {}s, forcing error", kWatchdogLimitSecs);
    ml::ai_hub().set_init_error(fmt::format("模型加载超时 ({}s), 目录: {}", kWatchdogLimitSecs, model_dir));
}

Result<void> load_models_job() {
    const fs::path dir = get_model_dir();
    log::info(kLog, "[MlService] 正在打开照片库（photo_db.sqlite + vec.f16）...");
    if (auto r = open_library_vectors(); !r)
        log::warn(kLog, "[MlService] Failed to init vector store: {}", r.error().message);
    // Text recognition does not depend on CLIP: its check starts whatever becomes of CLIP.
    ocr_engine_init_task();

    std::error_code ec;
    (void)fs::status(dir / kClipImageModelFile, ec);
    if (ec || !file_exists(dir / kClipImageModelFile)) {
        log::warn(kLog, "[MlService] CLIP models not found in {}", dir.string());
        ml::ai_hub().set_init_error(fmt::format("模型文件未找到: {}", dir.string()));
    } else {
        log::info(kLog, "[MlService] Loading CLIP engine...");
        // Ownership is shared because after a failed load the detached watchdog still reads the
        // flag when this function has returned.
        auto done = std::make_shared<std::atomic<bool>>(false);
        std::thread watchdog([done, d = dir.string()] { clip_init_watchdog(done, d); });
        auto r = ml::ai_hub().load(dir);
        // Set before the result is looked at, so that either outcome stops the watchdog. Otherwise
        // the join after a success would wait out the full 300 s, and a failure would later be
        // followed by a timeout text.
        done->store(true);
        if (!r) {
            // Returning with a joinable std::thread would terminate the process, and a join would
            // hold the failure back for the rest of the one-second sleep.
            watchdog.detach();  // ends by itself at its next check
            log::error(kLog, "[MlService] CLIP engine init failed: {}", r.error().message);
            return std::unexpected(r.error());
        }
        watchdog.join();
        // Vectors of another model are never compared with this one's queries: they are made again.
        if (vectors_to_remake_after_load(dir / kClipImageModelFile)) run_model_changed_hook();
    }
    if (ml::ai_hub().ready()) {
        start_idle_unloader();
        log::info(kLog, "[MlService] All models loaded successfully");
        return {};
    }
    // The missing-file branch also ends here when the hub is not ready. The text goes in as an
    // argument, not as the format, so braces in a folder name stay plain text.
    if (auto e = ml::ai_hub().init_error()) return fail("{}", *e);
    return fail("CLIP 模型未加载（文件缺失或初始化失败）");
}

void ml_startup() {
    // A failed early runtime load does not stop the pass, and the state update at the end runs on
    // either outcome so that loading is cleared.
    if (auto r = ml::pre_init_ort(); r) log::info(kLog, "[Startup] ORT pre-initialized in background thread");
    else log::error(kLog, "[Startup] ORT pre-init failed: {}", r.error().message);
    if (auto r = load_models_job(); r) {
        log::info(kLog, "[MlService] Models loaded, service ready");
    } else {
        log::error(kLog, "[MlService] Failed to load models: {}", r.error().message);
        ml::ai_hub().set_init_error(fmt::format("AI 引擎加载失败: {}", r.error().message));
    }
    model_state_update(false);
}

void start_idle_unloader() {
    static std::once_flag once;
    std::call_once(once, [] {
        // On the main runtime: the unloader must outlive the start-up load that starts it.
        auto rt = core::start_process_runtime();
        // The chain keeps a bare pointer to the blocking pool, so the runtime must outlive the
        // timer.
        if (rt) {
            auto timer = std::make_shared<boost::asio::steady_timer>((*rt)->executor());
            arm_idle_pass(timer, &(*rt)->blocking());
        } else {
            log::warn(kLog, "[MlService] runtime unavailable ({}), idle unloader runs on a thread of its own",
                      rt.error().message);
            std::thread([] {
                for (;;) {
                    std::this_thread::sleep_for(kIdlePassInterval);
                    run_idle_checks();
                }
            }).detach();
        }
        log::info(kLog,
                  "[MlService] Idle model unloader started (CLIP/OCR sessions & OCR worker pool unload after 10min idle)");
    });
}

// The first flag is false only for incomplete model files, the second true only with the engine
// up. A load already running answers true, false and no text, which callers must tell from a
// failure. The status and job members are called untested and must be set; an empty clip_ready
// falls back to the hub.
ModelLoadResult load_existing_models(const LoadDeps& deps) {
    log::info(kLog, "[LoadModels] Loading existing models (no download)");
    const ModelStatus status = deps.status();
    if (!status.exists)
        return ModelLoadResult{false, false, fmt::format("AI 模型文件不完整，请重新下载: {}", status.model_dir)};
    const bool ready = deps.clip_ready ? deps.clip_ready() : ml::ai_hub().ready();
    if (ready) {
        log::info(kLog, "[LoadModels] CLIP engine already loaded");
        return ModelLoadResult{true, true, std::nullopt};
    }
    if (!model_state_begin_loading()) {
        log::info(kLog, "[LoadModels] Backend already loading in background, skip duplicate load");
        return ModelLoadResult{true, false, std::nullopt};
    }
    auto r = deps.job();
    // Gives back the claim taken by model_state_begin_loading whether the job succeeded or failed;
    // if loading stayed true, later requests would be turned away as duplicates while the engine
    // is not ready.
    model_state_update(false);
    if (r) {
        log::info(kLog, "[LoadModels] Models loaded successfully");
        return ModelLoadResult{true, true, std::nullopt};
    }
    log::error(kLog, "[LoadModels] Failed to load models: {}", r.error().message);
    return ModelLoadResult{true, false, r.error().message};
}

std::uint64_t embedded_count() {
    auto store = db::current_vec_store();
    if (!store || !*store) return 0;
    return (*store)->current_snapshot()->live_rows();
}

core::PublishedValue<ModelState>& model_state_watch() { return bridge::model_state_watch().cell(); }

// The status and backend are gathered first, so the callable given to the watch only assigns. The
// init_hint field is left as it was.
void model_state_update(bool loading) {
    const ModelStatus status = model_status();
    const std::string backend = ml::ai_hub().execution_provider();
    model_state_watch().update([&](ModelState& s) {
        s.exists = status.exists;
        s.clip_ready = status.clip_ready;
        s.model_dir = status.model_dir;
        s.inference_backend = backend;
        s.loading = loading;
    });
}

// Test and set share one update call; split in two, they would let two callers both see loading
// false and both start a load. Whoever gets true must clear the flag through
// model_state_update(false).
bool model_state_begin_loading() {
    bool began = false;
    model_state_watch().update([&](ModelState& s) {
        if (s.loading) return;
        s.loading = true;
        began = true;
    });
    return began;
}

void set_model_init_hint(const std::string& hint) {
    model_state_watch().update([&](ModelState& s) { s.init_hint = hint; });
}


}  // namespace qm::service
