// content_moves: photos found at their new paths by their content when no event pairs the two
// paths (service/library/photo_moves' rule: the same size and fingerprint, once each; a photo
// edited just before goes where its folder's other photos went). For the start-up reconcile's
// missing photos and new files, and for a folder the watcher saw leave but not land (moved into
// a folder made just before it). Reads the files' sizes and fingerprints; blocks its thread.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "db/photo_rekey.hpp"
#include "service/library/photo_moves.hpp"

namespace qm::service {

// match_moves_while_closed over the files on disk.
std::vector<db::PhotoMove> match_moved_files(std::span<const db::StoredFingerprint> missing,
                                             std::span<const std::string> fresh);

struct FolderFollowed {
    std::vector<db::PhotoMove> moved;  // re-keyed, in the order of the folder's photos
    std::size_t left = 0;              // the folder's photos found nowhere among the files
};
// Every stored photo below `from_dir` looked for among `arrived` (files at their new paths that
// the library may not hold yet) and re-keyed where found.
Result<FolderFollowed> follow_folder_by_content(const MoveDeps& deps, const std::string& from_dir,
                                                std::span<const std::string> arrived);

}  // namespace qm::service
