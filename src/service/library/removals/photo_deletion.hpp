// photo_deletion: deleting photos to the Trash and forgetting them. Each path is checked
// (photo_scope: the shell's scope, a regular file, a library photo), its size noted, and the
// file handed to the Trash; it counts as deleted only when it is gone afterwards. A library
// photo whose file was already missing counts as deleted when its source folder's drive is
// reachable (else failed: an unplugged drive never empties the library); a path that is no
// library photo and no file is failed. Never a permanent delete. Then, for
// the deleted ones: their thumbnails and cache entries, one index clean-up (rows, vectors,
// derived rows), the duplicate-scan cache and the removal notice, and the source folders they
// left are handed on (their status records count the disk again). Blocks its thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "media/thumbnails/thumbnail_cache.hpp"
#include "platform/error.hpp"
#include "records/cleanup_records.hpp"
#include "service/library/removals/photo_removal_notice.hpp"
#include "service/library/scope/photo_scope.hpp"

namespace qm::service {

using IndexRemoval = std::function<Result<std::uint64_t>(std::span<const std::string> paths)>;

struct DeleteDeps {
    LibraryScope scope;
    const media::ThumbnailLayout& thumbnails;
    std::function<Result<void>(const std::filesystem::path&)> trash;  // platform::move_to_trash
    IndexRemoval remove_from_index;                                 // delete_photos_from_index
    RemovalNotice removed = {};                                     // empty: nobody is told
    // The source folders that held deleted photos, each once; empty: nothing follows.
    std::function<void(std::vector<std::string> folders)> folders_left = {};
};
DeleteDeps app_delete_deps(ScopeCheck check);

// Paths as given, in order (no normalising, repeats kept). Never fails: a clean-up failure is
// logged and leaves db_removed 0.
DeleteResult delete_photos(const DeleteDeps& deps, const std::vector<std::string>& paths);
// The single-photo form: true when the file went to the Trash or a row went. A file that was
// not there is no deletion: its row is forgotten as above, and the answer says the file did
// not exist (not_found).
Result<bool> delete_image(const DeleteDeps& deps, const std::string& path);

}  // namespace qm::service
