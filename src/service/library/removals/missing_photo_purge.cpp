/*
 * Decides whether a photo's file is really gone and, only then, clears its caches and index rows
 * and announces it. The single-photo function holds all the checks; the two functions for many
 * paths call it, one in sequence and one from several threads. The threaded form first sets aside
 * photos whose source folder is unreachable, then lets its workers draw from one shared list. The
 * callbacks in the deps therefore run on several threads at once there and must bear it.
 */
#include "service/library/removals/missing_photo_purge.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <map>
#include <system_error>
#include <thread>

#include "core/config.hpp"
#include "core/log/failure_tally.hpp"
#include "core/log/logger.hpp"
#include "service/library/derived_caches.hpp"
#include "service/library/removals/index_removal.hpp"
#include "service/library/photo_caches.hpp"

namespace qm::service {
namespace {

constexpr std::string_view kLog = "quillmere_lib::commands::purge";

}  // namespace

PurgeDeps app_purge_deps() {
    PurgeDeps deps{{}, system_volume_rule(), media::thumbnail_layout(),
                   [](std::span<const std::string> paths) { return delete_photos_from_index(paths); },
                   app_removal_notice()};
    // Settings that fail to load leave source_dirs empty instead of failing the call.
    if (auto config = core::load_config()) deps.source_dirs = config->image_dirs;
    return deps;
}

PurgeResult purge_missing_photo(const PurgeDeps& deps, const std::string& path, log::FailureTally* tally) {
    struct stat st {};
    // lstat looks at the path itself, so a symbolic link whose target is gone still counts as
    // present and is kept.
    if (::lstat(path.c_str(), &st) == 0) return {PurgeOutcome::file_present, 0};
    // Only ENOENT proves absence. A denied folder (EACCES), for example, says nothing about the
    // file, so the photo stays. errno must be read before any other call can change it.
    if (errno != ENOENT) return {PurgeOutcome::uncertain, 0};
    const auto root = source_root_of(deps.source_dirs, path);
    if (!root) {
        if (tally) tally->add(log::Level::warn, "无法推导卷根，保守拒绝清理", path);
        else log::warn(kLog, "[Purge] 无法推导卷根，保守拒绝清理: {}", path);
        return {PurgeOutcome::volume_unreachable, 0};
    }
    // An unmounted drive also answers ENOENT, so this check has to come before the first removal
    // below.
    if (!photo_volume_reachable(*root, path, deps.volumes)) {
        if (tally) tally->add(log::Level::info, fmt::format("原图 NotFound 但卷不可达，跳过清理 (root={})", *root), path);
        else log::info(kLog, "[Purge] 原图 NotFound 但卷不可达，跳过清理: {} (root={})", path, *root);
        return {PurgeOutcome::volume_unreachable, 0};
    }
    remove_photo_caches(deps.thumbnails, path);
    const std::array<std::string, 1> one{path};
    // A failure here returns before the announcement, so listeners are never told of a photo whose
    // rows may remain; its thumbnails are already removed by then.
    auto removed = deps.remove_from_index(one);
    if (!removed) {
        if (tally) tally->add(log::Level::error, fmt::format("清理数据库记录失败: {}", removed.error().message), path);
        else log::error(kLog, "[Purge] 清理数据库记录失败 {}: {}", path, removed.error().message);
        return {PurgeOutcome::uncertain, 0};
    }
    drop_derived_caches();
    if (deps.removed) deps.removed(one);
    if (tally) tally->add(log::Level::info, "原图已消失，索引清理完成", path);
    else log::info(kLog, "[Purge] 原图已消失，索引清理完成: {} (db_removed={})", path, *removed);
    return {PurgeOutcome::purged, *removed};
}

std::size_t purge_many(const PurgeDeps& deps, const std::vector<std::string>& paths, std::size_t workers) {
    if (paths.empty()) return 0;
    // A source folder whose drive is away is looked at once, not once a photo.
    std::map<std::string, bool> reachable;
    std::map<std::string, std::size_t> set_aside;
    std::vector<const std::string*> todo;
    todo.reserve(paths.size());
    for (const auto& p : paths) {
        const auto root = source_root_of(deps.source_dirs, p);
        if (root) {
            // try_emplace inserts only for a folder not seen before, so 500 photos below one
            // folder cost one volume_reachable call. A photo without a root skips this and is left
            // to purge_missing_photo to judge.
            auto [it, fresh] = reachable.try_emplace(*root, false);
            if (fresh) it->second = volume_reachable(*root, deps.volumes);
            if (!it->second) {
                ++set_aside[*root];
                continue;
            }
        }
        // Pointers into the caller's vector, valid because the workers are joined before this
        // function returns.
        todo.push_back(&p);
    }
    for (const auto& [root, n] : set_aside)
        log::info(kLog, "[Purge] 来源文件夹不可达（驱动器未连接？），{} 张照片保留不清理: {}", n, root);

    log::FailureTally tally(kLog, "[Purge]");
    std::atomic<std::size_t> next{0}, purged{0};
    const auto work = [&] {
        // fetch_add hands each index to one worker: with 3 entries the workers draw 0, 1 and 2,
        // and whoever draws 3 or more stops.
        for (std::size_t i; (i = next.fetch_add(1)) < todo.size();)
            if (purge_missing_photo(deps, *todo[i], &tally).status == PurgeOutcome::purged) purged.fetch_add(1);
    };
    std::vector<std::thread> threads;
    // At least one worker and no more than there are entries: workers 0 with 5 entries gives 1
    // thread, workers 8 with 3 entries gives 3.
    for (std::size_t t = 0; t < std::min(std::max<std::size_t>(workers, 1), todo.size()); ++t) {
        try {
            threads.emplace_back(work);
        } catch (const std::system_error&) {
            // When the system grants no more threads, those already started drain the whole list;
            // with none started, the calling thread does it below.
            break;
        }
    }
    if (threads.empty()) work();
    for (auto& t : threads) t.join();
    // Flushed after the joins, so the tally holds what all the workers added.
    tally.flush();
    return purged.load();
}

std::vector<PurgeResult> purge_missing_paths(const PurgeDeps& deps, const std::vector<std::string>& paths) {
    std::vector<PurgeResult> out;
    out.reserve(paths.size());
    for (const auto& p : paths) out.push_back(purge_missing_photo(deps, p));
    return out;
}

}  // namespace qm::service
