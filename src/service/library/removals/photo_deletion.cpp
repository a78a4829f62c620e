/*
 * Moves photos to the Trash and then clears what the library holds about them. The work has two
 * phases: a loop sorts each path into deleted or failed by what is on disk, then one clean-up runs
 * over all the deleted ones. Both public functions share this path; they differ in how they report
 * files that were missing beforehand. The outside effects come in through DeleteDeps, which
 * app_delete_deps fills with the application's own.
 */
#include "service/library/removals/photo_deletion.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>

#include <boost/asio/post.hpp>

#include "core/log/logger.hpp"
#include "core/runtime.hpp"
#include "db/sql/library_database.hpp"
#include "platform/trash.hpp"
#include "service/library/derived_caches.hpp"
#include "service/library/folders/source_status.hpp"
#include "service/library/photo_caches.hpp"
#include "service/library/removals/index_removal.hpp"

namespace qm::service {
namespace {

constexpr std::string_view kLog = "quillmere_lib::commands::delete";

// Any error but ENOENT counts as not gone, so a path that can't be examined is reported failed
// rather than forgotten.
bool gone(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// Lists each source folder once, in the order its first photo appears; paths below no source
// folder are skipped. The linear search assumes few folders.
std::vector<std::string> folders_holding(const std::vector<std::string>& source_dirs, const std::vector<std::string>& paths) {
    std::vector<std::string> folders;
    for (const auto& path : paths) {
        auto root = source_root_of(source_dirs, path);
        if (root && std::find(folders.begin(), folders.end(), *root) == folders.end()) folders.push_back(std::move(*root));
    }
    return folders;
}

// The deletion; `missing` collects the deleted paths whose file was not there to trash.
DeleteResult delete_photos_noting(const DeleteDeps& deps, const std::vector<std::string>& paths,
                                  std::vector<std::string>& missing) {
    DeleteResult out;
    if (paths.empty()) return out;
    const auto began = std::chrono::steady_clock::now();
    for (const auto& path : paths) {
        auto file = library_photo_file(deps.scope, path);
        if (!file && file.error().code == ErrorCode::not_found) {
            // Only a library photo whose file went is forgotten: a path that never named one is no
            // deletion (without the database, rows are not consulted).
            const bool known = deps.scope.database == nullptr || is_indexed_photo(deps.scope.database, path);
            const auto root = source_root_of(deps.scope.source_dirs, path);
            // All three must hold: a known photo, a source folder to judge by, and a reachable
            // drive. Otherwise the missing file proves nothing and the photo keeps its row.
            if (known && root && photo_volume_reachable(*root, path, deps.scope.volumes)) {
                out.deleted.push_back(path);
                missing.push_back(path);
            } else {
                out.failed.push_back(path);
            }
            continue;
        }
        if (!file) {
            log::warn(kLog, "[Delete] 拒绝删除: {}", file.error().message);
            out.failed.push_back(path);
            continue;
        }
        std::error_code ec;
        // The size has to be read while the file is still in place. If that fails, ec only keeps
        // it out of freed_bytes; the deletion goes on.
        const auto size = std::filesystem::file_size(*file, ec);
        auto trashed = deps.trash(path);
        if (!trashed && trashed.error().code != ErrorCode::not_found)
            log::warn(kLog, "[Delete] 移入回收站失败 {}: {}", path, trashed.error().message);
        // The disk decides, not the Trash call's answer: a call that reported an error but left no
        // file counts as deleted, and one that reported success with the file still there counts
        // as failed.
        if (gone(path)) {
            out.deleted.push_back(path);
            // Bytes count only when the Trash took the file, not when it vanished some other way.
            if (trashed && !ec) out.freed_bytes += size;
        } else {
            out.failed.push_back(path);
        }
    }
    const auto trashed_at = std::chrono::steady_clock::now();
    for (const auto& path : out.deleted) remove_photo_caches(deps.thumbnails, path);
    if (!out.deleted.empty()) {
        // One call for the whole batch. If it fails, db_removed stays 0 and the steps below still
        // run, because the files have left the disk either way.
        auto removed = deps.remove_from_index(out.deleted);
        if (removed) out.db_removed = *removed;
        else log::error(kLog, "[Delete] 批量清理数据库失败: {}", removed.error().message);
        drop_derived_caches();
        // Comes after the index removal because the application's notice counts the rows that are
        // left.
        if (deps.removed) deps.removed(out.deleted);
        if (deps.folders_left) deps.folders_left(folders_holding(deps.scope.source_dirs, out.deleted));
    }
    const auto done = std::chrono::steady_clock::now();
    const auto secs = [](auto d) { return std::chrono::duration<double>(d).count(); };
    // `deleted` includes the files that were already missing, so they are subtracted: of 10 paths
    // with 7 trashed, 2 missing and 1 failed, deleted is 9 and the line says 7/10.
    log::info(kLog,
              "[Delete] 批量删除完成: {}/{} 张已移入回收站（{:.1f} MB），{} 张原本已不存在，DB 移除 {} 行，总耗时 {:.2f}s（回收站 "
              "{:.2f}s + 数据库 {:.2f}s）",
              out.deleted.size() - missing.size(), paths.size(), static_cast<double>(out.freed_bytes) / 1'048'576.0, missing.size(), out.db_removed,
              secs(done - began), secs(trashed_at - began), secs(done - trashed_at));
    return out;
}

}  // namespace

DeleteDeps app_delete_deps(ScopeCheck check) {
    // The folders' walks run beside the answer: a large folder takes a while to count.
    auto recount = [](std::vector<std::string> folders) {
        // The task owns the folder list, as the deletion may have returned before it runs.
        boost::asio::post(core::runtime().blocking(), [folders = std::move(folders)] { refresh_done_folders(db::read_db(), folders); });
    };
    return {app_library_scope(std::move(check)), media::thumbnail_layout(), platform::move_to_trash,
            [](std::span<const std::string> paths) { return delete_photos_from_index(paths); }, app_removal_notice(),
            std::move(recount)};
}

DeleteResult delete_photos(const DeleteDeps& deps, const std::vector<std::string>& paths) {
    std::vector<std::string> missing;
    return delete_photos_noting(deps, paths, missing);
}

// Runs the batch form on one path. A missing file gives not_found even though its row was cleaned
// up; a refused or failed path gives false, not an error.
Result<bool> delete_image(const DeleteDeps& deps, const std::string& path) {
    std::vector<std::string> missing;
    const auto r = delete_photos_noting(deps, {path}, missing);
    if (!missing.empty()) return fail(ErrorCode::not_found, "照片文件不存在，未移入回收站: {}", path);
    return std::find(r.deleted.begin(), r.deleted.end(), path) != r.deleted.end() || r.db_removed > 0;
}

}  // namespace qm::service
