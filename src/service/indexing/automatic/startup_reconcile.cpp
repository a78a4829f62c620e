#include "service/indexing/automatic/startup_reconcile.hpp"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "core/governor/background_mode.hpp"
#include "core/log/logger.hpp"
#include "core/path_rules.hpp"
#include "core/shared_state.hpp"
#include "db/photo_lookup.hpp"
#include "db/sql/library_database.hpp"
#include "db/vec/vec_store.hpp"
#include "media/decode/photo_file.hpp"
#include "media/decode/photo_metadata.hpp"
#include "service/indexing/automatic/auto_indexer.hpp"
#include "service/indexing/automatic/content_moves.hpp"
#include "service/indexing/model_wait.hpp"
#include "service/library/changed_photos.hpp"
#include "service/library/removals/missing_photo_purge.hpp"
#include "service/library/photo_moves.hpp"

namespace qm::service {

namespace {

constexpr std::string_view kLog = "quillmere_lib::core::auto_indexer";
constexpr std::size_t kPurgesAtOnce = 8;
constexpr auto kDbWait = std::chrono::seconds(120);

bool under_key(std::string_view path_key, std::string_view folder_key) {
    return path_key.size() > folder_key.size() && path_key.starts_with(folder_key) && path_key[folder_key.size()] == '/';
}

std::mutex& state_mutex() {
    static std::mutex m;
    return m;
}
bool reconcile_running = false;
bool again = false;

// Photos moved while the program was closed keep their rows: neither purged nor indexed anew.
void follow_moves(ReconcilePlan& plan, const std::unordered_map<std::string, double>& stored) {
    if (plan.to_purge.empty() || plan.to_queue.empty()) return;
    const auto deps = app_move_deps();
    if (!deps) return;
    auto missing = db::stored_fingerprints(deps->database, plan.to_purge);
    if (!missing) {
        log::warn(kLog, "[AutoIndexer] 对账读取指纹失败: {}", missing.error().message);
        return;
    }
    std::vector<std::string> fresh;
    for (const auto& p : plan.to_queue)
        if (!stored.contains(p)) fresh.push_back(p);
    const auto matched = match_moved_files(*missing, fresh);
    if (matched.empty()) return;
    auto moved = move_photos(*deps, matched);
    if (!moved) {
        log::warn(kLog, "[AutoIndexer] 对账跟随移动失败: {}", moved.error().message);
        return;
    }
    std::unordered_set<std::string> from, to;
    for (const auto& m : *moved) {
        from.insert(m.from);
        // A photo edited before it moved is indexed again at its new place.
        const auto was = stored.find(m.from);
        const auto now = media::file_mtime_seconds(m.to);
        if (was == stored.end() || !now || !mtime_changed(was->second, *now)) to.insert(m.to);
    }
    std::erase_if(plan.to_purge, [&](const std::string& p) { return from.contains(p); });
    std::erase_if(plan.to_queue, [&](const std::string& p) { return to.contains(p); });
    log::info(kLog, "[AutoIndexer] 对账发现 {} 张照片在关闭期间被移动，已跟随", moved->size());
}

void reconcile_once(const std::vector<std::string>& folders, const ExcludedSubdirs& excluded,
                    const std::function<void()>& settle) {
    // The vector store opens after the database: a batch queued before it would fail its write
    // and drop the photos found here until some later event names them again.
    if (!wait_for_library_open(kDbWait, [] { return core::embed_stop_requested().load(); })) {
        log::warn(kLog, "[AutoIndexer] 对账扫描跳过：数据库未就绪");
        return;
    }
    auto stored = db::get_path_mtime_map(*db::read_db());
    if (!stored) {
        log::warn(kLog, "[AutoIndexer] 对账扫描跳过：读取照片记录失败: {}", stored.error().message);
        return;
    }
    // A source folder that is not there (an unplugged drive) holds none of its photos: they are
    // answered without a look each (a million failed looks at a million-photo library).
    std::vector<std::string> absent;
    for (const auto& f : folders) {
        std::error_code ec;
        (void)std::filesystem::symlink_status(f, ec);
        if (std::string key = core::normalize_path(f); ec == std::errc::no_such_file_or_directory && !key.empty())
            absent.push_back(std::move(key));
    }
    auto plan = plan_reconcile(folders, excluded, *stored, [&absent](const std::string& p) {
        if (!absent.empty()) {
            const std::string key = core::normalize_path(p);
            for (const auto& a : absent)
                if (under_key(key, a)) return false;
        }
        std::error_code ec;
        (void)std::filesystem::symlink_status(p, ec);
        return ec != std::errc::no_such_file_or_directory;  // other failures: the purge decides nothing
    });
    // The watcher follows the moves it sees while this walk runs: what it re-keys meanwhile is
    // neither missing nor to be purged.
    if (settle) {
        settle();
        keep_rows_still_missing(*db::read_db(), plan.to_purge);
    }
    follow_moves(plan, *stored);
    // The photos of a folder whose drive is away are kept: the count said is of those removed.
    std::size_t purged = 0;
    if (!plan.to_purge.empty()) {
        log::info(kLog, "[AutoIndexer] 对账发现 {} 个已删除的文件，开始安全清理", plan.to_purge.size());
        purged = purge_many(app_purge_deps(), plan.to_purge, kPurgesAtOnce);
        log::info(kLog, "[AutoIndexer] 对账删除清理完成，实际清理 {} 个", purged);
    }
    std::size_t queued = 0;
    for (const auto& p : plan.to_queue) {
        if (!send_to_auto_indexer(p)) break;
        ++queued;
    }
    log::info(kLog, "[AutoIndexer] 对账扫描完成（新增入队 {} / 删除 {}）", queued, purged);
    // The stored photos' map and the plan (a million paths in a large library) are freed on return;
    // the heap they took goes back to the system, not kept for an allocation that never comes.
    *stored = {};
    plan = {};
    core::trim_working_set();
}

}  // namespace

void keep_rows_still_missing(db::LibraryDatabase& database, std::vector<std::string>& paths) {
    if (paths.empty()) return;
    auto held = db::stored_fingerprints(database, paths);
    if (!held) return;  // the purge decides on its own checks
    std::unordered_set<std::string> rows;
    for (auto& h : *held) rows.insert(std::move(h.path));
    std::erase_if(paths, [&](const std::string& p) {
        std::error_code ec;
        (void)std::filesystem::symlink_status(p, ec);
        return !rows.contains(p) || ec != std::errc::no_such_file_or_directory;
    });
}

ReconcilePlan plan_reconcile(const std::vector<std::string>& folders, const ExcludedSubdirs& excluded,
                             const std::unordered_map<std::string, double>& stored,
                             const std::function<bool(const std::string&)>& exists) {
    ReconcilePlan plan;
    // A photo edited while the program was closed keeps its path: only its mtime tells.
    const auto to_index = [&](const std::string& p) {
        const auto it = stored.find(p);
        if (it == stored.end()) return true;
        const auto now = media::file_mtime_seconds(p);
        return now && mtime_changed(it->second, *now);
    };
    std::unordered_set<std::string> queued;
    for (const auto& folder : folders) {
        std::error_code ec;
        if (!std::filesystem::is_directory(folder, ec)) continue;
        visit_folder_photos(folder, core::excluded_subdirs_for(excluded, folder), [&](std::string p) {
            if (to_index(p) && queued.insert(p).second) plan.to_queue.push_back(std::move(p));
        });
    }
    std::vector<std::string> keys;
    for (const auto& f : folders) keys.push_back(core::normalize_path(f));
    for (const auto& [p, mtime] : stored) {
        const std::string pk = core::normalize_path(p);
        bool in_source = false;
        for (const auto& k : keys) in_source = in_source || (!k.empty() && under_key(pk, k));
        if (in_source && !exists(p)) plan.to_purge.push_back(p);
    }
    std::sort(plan.to_purge.begin(), plan.to_purge.end());
    return plan;
}

void request_reconcile(std::vector<std::string> folders, ExcludedSubdirs excluded, std::function<void()> settle) {
    {
        std::lock_guard lock(state_mutex());
        if (reconcile_running) {
            again = true;
            return;
        }
        reconcile_running = true;
    }
    try {
        std::thread([folders = std::move(folders), excluded = std::move(excluded), settle = std::move(settle)] {
            // Its passes over every photo and the folders give way to the window's work.
            core::enter_background_mode();
            for (;;) {
                reconcile_once(folders, excluded, settle);
                std::lock_guard lock(state_mutex());
                if (!again) {
                    reconcile_running = false;
                    return;
                }
                again = false;
            }
        }).detach();
    } catch (const std::system_error& e) {
        log::warn(kLog, "[AutoIndexer] 对账线程启动失败: {}", e.what());
        std::lock_guard lock(state_mutex());
        reconcile_running = false;
    }
}

}  // namespace qm::service
