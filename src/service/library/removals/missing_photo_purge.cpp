#include "service/library/removals/missing_photo_purge.hpp"

#include <sys/stat.h>

#include <array>

#include "core/config.hpp"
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
    if (auto config = core::load_config()) deps.source_dirs = config->image_dirs;
    return deps;
}

PurgeResult purge_missing_photo(const PurgeDeps& deps, const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) return {PurgeOutcome::file_present, 0};
    if (errno != ENOENT) return {PurgeOutcome::uncertain, 0};
    const auto root = source_root_of(deps.source_dirs, path);
    if (!root) {
        log::warn(kLog, "[Purge] 无法推导卷根，保守拒绝清理: {}", path);
        return {PurgeOutcome::volume_unreachable, 0};
    }
    if (!photo_volume_reachable(*root, path, deps.volumes)) {
        log::info(kLog, "[Purge] 原图 NotFound 但卷不可达，跳过清理: {} (root={})", path, *root);
        return {PurgeOutcome::volume_unreachable, 0};
    }
    remove_photo_caches(deps.thumbnails, path);
    const std::array<std::string, 1> one{path};
    auto removed = deps.remove_from_index(one);
    if (!removed) {
        log::error(kLog, "[Purge] 清理数据库记录失败 {}: {}", path, removed.error().message);
        return {PurgeOutcome::uncertain, 0};
    }
    drop_derived_caches();
    if (deps.removed) deps.removed(one);
    log::info(kLog, "[Purge] 原图已消失，索引清理完成: {} (db_removed={})", path, *removed);
    return {PurgeOutcome::purged, *removed};
}

std::vector<PurgeResult> purge_missing_paths(const PurgeDeps& deps, const std::vector<std::string>& paths) {
    std::vector<PurgeResult> out;
    out.reserve(paths.size());
    for (const auto& p : paths) out.push_back(purge_missing_photo(deps, p));
    return out;
}

}  // namespace qm::service
