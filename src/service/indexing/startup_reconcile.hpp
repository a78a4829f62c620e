// startup_reconcile: what changed in the source folders while the program was closed (Linux has
// no change journal to ask). On a dedicated thread: each source folder is walked with the
// discovery rules; photos without a row go to the auto-indexer; rows below a source folder whose
// file is gone go through the safe purge (at most 8 at once; an unreachable drive purges
// nothing). Also run again after the watcher lost events. Paths compare with their case kept.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "service/indexing/photo_discovery.hpp"

namespace qm::service {

struct ReconcilePlan {
    std::vector<std::string> to_queue;  // on disk, no row (discovery order, once each)
    std::vector<std::string> to_purge;  // a row below a source folder, the file not found
};
// `stored`: the library's paths. `exists`: whether a file is there (the caller's check).
ReconcilePlan plan_reconcile(const std::vector<std::string>& folders, const ExcludedSubdirs& excluded,
                             const std::vector<std::string>& stored,
                             const std::function<bool(const std::string&)>& exists);

// Starts a reconcile on its own thread, or marks the running one to go once more.
void request_reconcile(std::vector<std::string> folders, ExcludedSubdirs excluded);

}  // namespace qm::service
