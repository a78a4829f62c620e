// startup_reconcile: what changed in the source folders while the program was closed (Linux has
// no change journal to ask). On a dedicated thread: each source folder is walked with the
// discovery rules; photos without a row, and photos whose file was rewritten since its row was
// stored (another mtime), go to the auto-indexer; rows below a source folder whose
// file is gone go through the safe purge (at most 8 at once; an unreachable drive purges
// nothing), except a photo moved meanwhile: a missing photo and exactly one new file of the same
// size and content fingerprint are re-keyed (service/library/photo_moves), neither purged nor
// indexed. Also run again after the watcher lost events; the purge then waits for the moves the
// watcher is following and takes only rows still without their file. Paths compare with their
// case kept.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "db/sql/library_database.hpp"
#include "service/library/folders/photo_discovery.hpp"

namespace qm::service {

struct ReconcilePlan {
    std::vector<std::string> to_queue;  // on disk with no row or an older one (discovery order, once each)
    std::vector<std::string> to_purge;  // a row below a source folder, the file not found (sorted)
};
// `stored`: the library's paths and their mtimes. `exists`: whether a file is there (the
// caller's check).
ReconcilePlan plan_reconcile(const std::vector<std::string>& folders, const ExcludedSubdirs& excluded,
                             const std::unordered_map<std::string, double>& stored,
                             const std::function<bool(const std::string&)>& exists);

// Leaves of `paths` those that still have a photo row and still have no file (a photo the
// watcher re-keyed while the walk ran, or one back at its path, is not purged).
void keep_rows_still_missing(db::LibraryDatabase& database, std::vector<std::string>& paths);

// Starts a reconcile on its own thread, or marks the running one to go once more. `settle`
// (set while the watcher runs) returns once the moves the watcher has seen are followed: the
// rows it re-keyed meanwhile are kept out of the purge.
void request_reconcile(std::vector<std::string> folders, ExcludedSubdirs excluded, std::function<void()> settle = {});

}  // namespace qm::service
