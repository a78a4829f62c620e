#include "service/indexing/automatic/auto_indexer.hpp"
#include "service/indexing/automatic/auto_index_parts.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "core/config.hpp"
#include "core/guarded.hpp"
#include "core/log/logger.hpp"
#include "core/path_rules.hpp"
#include "core/governor/power_watch.hpp"
#include "core/runtime.hpp"
#include "core/shared_state.hpp"
#include "db/photo_library.hpp"
#include "db/vec/vec_store.hpp"
#include "service/indexing/automatic/content_moves.hpp"
#include "service/indexing/automatic/folder_watcher.hpp"
#include "service/indexing/automatic/startup_reconcile.hpp"
#include "service/library/changed_photos.hpp"
#include "service/library/removals/missing_photo_purge.hpp"
#include "service/library/photo_moves.hpp"
#include "service/library/folders/source_status.hpp"

namespace qm::service {

namespace {

constexpr std::string_view kLog = "quillmere_lib::core::auto_indexer";

// The process's embedding provider, set once at start (it lives as long as the process).
const ml::EmbeddingProvider* g_embeddings = nullptr;

std::shared_ptr<AutoIndexWorker> current_worker();

}  // namespace

namespace auto_index {

core::Guarded<std::set<std::string>>& unsettled() {
    static auto& dirs = *new core::Guarded<std::set<std::string>>;
    return dirs;
}

SerialJobs& batch_jobs() {
    static SerialJobs jobs(core::runtime().blocking());
    return jobs;
}
// Never destroyed: a trailing refresh may still be waiting when the process exits.
FolderRefreshes& folder_refreshes() {
    static auto* refreshes = new FolderRefreshes(FolderRefreshes::Deps{
        [](const std::string& dir, const std::optional<std::string>& error) {
            const auto word =
                refresh_source_status(db::read_db(), dir, error ? SourceState::error : SourceState::done, error, std::nullopt);
            // An error is a word of its own, never settled into "done".
            if (error || !unfinished_status(word)) unsettled().with([&](auto& dirs) { dirs.erase(dir); });
        },
        [] { return FolderRefreshes::Clock::now(); },
        [](FolderRefreshes::Clock::duration delay, std::function<void()> job) {
            auto timer = std::make_shared<boost::asio::steady_timer>(core::runtime().blocking().get_executor(), delay);
            timer->async_wait([timer, job = std::move(job)](const boost::system::error_code& ec) mutable {
                // A walk of a large folder must not hold up the exit.
                if (ec || exit_requested()) return;
                batch_jobs().post([job = std::move(job)] {
                    if (!exit_requested()) job();
                });
            });
        },
        [](const std::string& dir) {
            const auto now = core::load_config();
            if (!now) return true;
            const std::string key = core::normalize_path(dir);
            return std::any_of(now->image_dirs.begin(), now->image_dirs.end(),
                               [&](const std::string& f) { return core::normalize_path(f) == key; });
        }});
    return *refreshes;
}

}  // namespace auto_index

namespace {

SerialJobs& purge_jobs() {
    static SerialJobs jobs(core::runtime().blocking());
    return jobs;
}

void purge_removed(std::string path) {
    auto deps = app_purge_deps();
    const auto results = purge_missing_paths(deps, {path});
    for (const auto& r : results)
        log::info(kLog, "[AutoIndexer] 删除事件安全清理 {}: {}", path, json::word_of(r.status));
}

// What waited to be indexed at the old places is indexed at the new ones, and a photo edited
// just before its move (its row still of the old bytes) is indexed again there.
void moves_followed(const MoveDeps& deps, const std::vector<db::PhotoMove>& moved, std::optional<db::PhotoMove> folder) {
    auto worker = current_worker();
    if (!worker) return;
    if (folder) worker->moved(folder->from, folder->to, true);
    else
        for (const auto& m : moved) worker->moved(m.from, m.to, false);
    std::vector<std::string> arrived;
    for (const auto& m : moved) arrived.push_back(m.to);
    if (auto changed = photos_changed_on_disk(deps.database, arrived))
        for (auto& p : *changed) worker->send(std::move(p));
}

// A rename or a move within the source folders keeps the photo; false leaves it to the removal
// and the indexing of the destination, as when a move cannot be followed.
bool follow_move(const std::string& from, const std::string& to, bool folder) {
    const AppConfig now = core::load_config().value_or(AppConfig{});
    // The watcher keeps watching a folder taken out of the library: what lands there is not the library's.
    if (!in_source_folders(now.image_dirs, now.excluded_subdirs, to)) return false;
    const auto deps = app_move_deps();
    if (!deps) return false;
    const std::array<db::PhotoMove, 1> one{db::PhotoMove{from, to}};
    auto moved = folder ? move_photo_folder(*deps, from, to) : move_photos(*deps, one);
    if (!moved) {
        log::warn(kLog, "[AutoIndexer] 移动未能跟随 {} -> {}: {}", from, to, moved.error().message);
        return false;
    }
    if (!folder && moved->empty()) return false;
    moves_followed(*deps, *moved, folder ? std::optional<db::PhotoMove>(db::PhotoMove{from, to}) : std::nullopt);
    return true;
}

// A folder moved where the watch could not see it land: its photos are found by content among
// the files that arrived meanwhile. True when every photo below it was found.
bool follow_unpaired_move(const std::string& from_dir, const std::vector<std::string>& arrived) {
    const auto deps = app_move_deps();
    if (!deps) return false;
    const AppConfig now = core::load_config().value_or(AppConfig{});
    std::vector<std::string> fresh;
    for (const auto& p : arrived)
        if (in_source_folders(now.image_dirs, now.excluded_subdirs, p)) fresh.push_back(p);
    auto followed = follow_folder_by_content(*deps, from_dir, fresh);
    if (!followed) {
        log::warn(kLog, "[AutoIndexer] 移动未能跟随 {}: {}", from_dir, followed.error().message);
        return false;
    }
    if (!followed->moved.empty()) {
        moves_followed(*deps, followed->moved, std::nullopt);
        log::info(kLog, "[AutoIndexer] 文件夹移动按内容跟随 {} 张照片: {}", followed->moved.size(), from_dir);
    }
    return followed->left == 0;
}

struct Running {
    std::shared_ptr<AutoIndexWorker> worker;
    FolderWatcherHandle watcher;
    std::set<std::string> watched;  // key forms of the folders given to the watcher
    bool gave_up = false;           // the watcher could not be created
};
std::mutex& running_mutex() {
    static std::mutex m;
    return m;
}
Running& running() {
    static Running r;
    return r;
}

}  // namespace

bool in_source_folders(const std::vector<std::string>& folders, const ExcludedSubdirs& excluded,
                       std::string_view path) {
    const std::string pk = core::normalize_path(path);
    return std::any_of(folders.begin(), folders.end(), [&](const std::string& folder) {
        if (folder.empty() || !is_strict_subfolder(pk, folder)) return false;
        return !core::is_excluded(core::excluded_subdirs_for(excluded, folder), pk);
    });
}

std::vector<std::string> touched_folders(const std::vector<std::string>& folders,
                                         const std::vector<std::string>& sorted_paths) {
    std::vector<std::string> out;
    for (const auto& folder : folders) {
        const std::string key = core::normalize_path(folder);
        if (key.empty()) continue;
        const bool hit = std::any_of(sorted_paths.begin(), sorted_paths.end(), [&](const std::string& p) {
            const std::string pk = core::normalize_path(p);
            return pk == key || (pk.starts_with(key) && pk.size() > key.size() && pk[key.size()] == '/');
        });
        if (hit) out.push_back(folder);
    }
    return out;
}

namespace {
std::shared_ptr<AutoIndexWorker> current_worker() {
    std::lock_guard lock(running_mutex());
    return running().worker;
}

// A reconcile's purge waits for the moves the watcher is following (a folder's moved photos
// would otherwise look deleted to it).
void settle_watcher() {
    FolderWatcherHandle watcher;
    {
        std::lock_guard lock(running_mutex());
        watcher = running().watcher;
    }
    if (watcher) wait_watch_settled(watcher, std::chrono::seconds(10));
}
}  // namespace

void settle_auto_index_for_exit() {
    const auto dirs = auto_index::unsettled().with([](auto& d) { return std::exchange(d, {}); });
    if (dirs.empty()) return;
    const AppConfig now = core::load_config().value_or(AppConfig{});
    for (const auto& dir : dirs) {
        const std::string key = core::normalize_source_key(dir);
        const bool configured = std::any_of(now.image_dirs.begin(), now.image_dirs.end(),
                                            [&](const std::string& f) { return core::normalize_source_key(f) == key; });
        // A scan of the user's in this run may be what the exit stops: it is resumed next time.
        if (configured && !reported_scanning_this_run(dir)) settle_source_done(db::read_db(), dir);
    }
    log::info(kLog, "[AutoIndexer] 退出前将 {} 个来源标记为 done", dirs.size());
}

bool send_to_auto_indexer(std::string path) {
    auto w = current_worker();
    if (!w) return false;
    w->send_backlog(std::move(path));
    return true;
}

namespace {

constexpr auto kSettingsPoll = std::chrono::seconds(30);

std::string watched_key(const std::string& folder) { return core::normalize_path(folder); }

// The worker, the watcher over the settings' folders and, at the program's start, the reconcile
// (folders added later are being indexed by the full scan that adding them starts). A watcher
// that cannot be created is not tried again in this run.
void start_watching(boost::asio::io_context& io, const AppConfig& config, bool reconcile) {
    auto run_batch = [](std::vector<std::string> batch, std::function<void()> ended) {
        auto_index::batch_jobs().post([b = std::move(batch), ended = std::move(ended)]() mutable {
            auto_index::process_index_batch(std::move(b), *g_embeddings);
            ended();
        });
    };
    auto worker = std::make_shared<AutoIndexWorker>(io, quiet_period(config.auto_index_delay_secs),
                                                    config.auto_index_batch_size,
                                                    [] { return core::power_state().on_battery; }, std::move(run_batch));
    log::info(kLog, "[AutoIndexer] Worker started (delay={}s, batch={})", config.auto_index_delay_secs,
              config.auto_index_batch_size);
    const auto folders = config.image_dirs;
    const auto excluded = config.excluded_subdirs;
    WatchSinks sinks;
    sinks.changed = [w = std::weak_ptr<AutoIndexWorker>(worker)](std::string p) {
        if (auto s = w.lock()) s->send(std::move(p));
    };
    sinks.removed = [w = std::weak_ptr<AutoIndexWorker>(worker)](std::string p) {
        if (auto s = w.lock()) s->forget(p, false);
        purge_jobs().post([p = std::move(p)]() mutable { purge_removed(std::move(p)); });
    };
    sinks.moved = follow_move;
    sinks.moved_unpaired = follow_unpaired_move;
    // The folders as they are when events were lost: one may have left the library since.
    sinks.overflow = [] {
        const AppConfig now = core::load_config().value_or(AppConfig{});
        request_reconcile(now.image_dirs, now.excluded_subdirs, settle_watcher);
    };
    auto watcher = start_folder_watcher(folders, excluded, std::move(sinks));
    if (!watcher) {
        log::warn(kLog, "[AutoIndexer] 启动失败: {}", watcher.error().message);
        std::lock_guard lock(running_mutex());
        running().gave_up = true;
        return;
    }
    {
        std::lock_guard lock(running_mutex());
        running() = Running{worker, std::move(*watcher), {}, false};
        for (const auto& f : folders) running().watched.insert(watched_key(f));
    }
    if (reconcile) {
        // The change journal is never there on Linux: the reconcile below is the full scan it falls
        // back to.
        log::info(kLog, "[AutoIndexer] USN 不可用（非 Windows/非 NTFS/无日志），回退全量扫描");
        request_reconcile(folders, excluded, settle_watcher);
    }
    log::info(kLog, "[AutoIndexer] Started, watching {} dirs, delay={}s, batch={}", folders.size(),
              config.auto_index_delay_secs, config.auto_index_batch_size);
}

// Folders added to the settings while the program runs (the first-run guide adds them all) are
// watched from the next look at the settings, not from the next start of the program.
void watch_added_folders(boost::asio::io_context& io) {
    const auto config = core::load_config();
    if (!config || config->image_dirs.empty()) return;
    FolderWatcherHandle watcher;
    std::vector<std::string> added;
    {
        std::lock_guard lock(running_mutex());
        if (running().gave_up) return;
        watcher = running().watcher;
        for (const auto& f : config->image_dirs)
            if (!running().watched.contains(watched_key(f))) added.push_back(f);
        for (const auto& f : added) running().watched.insert(watched_key(f));
    }
    if (!watcher) {
        start_watching(io, *config, false);
        return;
    }
    for (const auto& f : added) (void)watch_more(watcher, f);
}

// The look runs on the blocking pool: watching a large folder lists every folder below it.
void poll_settings(boost::asio::io_context& io, std::shared_ptr<boost::asio::steady_timer> timer) {
    timer->expires_after(kSettingsPoll);
    timer->async_wait([&io, timer](const boost::system::error_code& ec) {
        if (ec) return;
        boost::asio::post(core::runtime().blocking(), [&io, timer] {
            watch_added_folders(io);
            poll_settings(io, timer);
        });
    });
}

}  // namespace

void start_auto_indexer(const ml::EmbeddingProvider& embeddings) {
    g_embeddings = &embeddings;
    const AppConfig config = core::load_config().value_or(AppConfig{});
    if (!config.auto_index_enabled) {
        log::info(kLog, "[AutoIndexer] Disabled by config, skipping start");
        return;
    }
    auto rt = core::start_process_runtime();
    if (!rt) {
        log::warn(kLog, "[AutoIndexer] 启动失败: {}", rt.error().message);
        return;
    }
    boost::asio::io_context& io = (*rt)->io();
    if (config.image_dirs.empty()) log::info(kLog, "[AutoIndexer] No image_dirs configured, skipping start");
    else start_watching(io, config, true);
    poll_settings(io, std::make_shared<boost::asio::steady_timer>(io));
}

}  // namespace qm::service
