/*
 * Spaces out folder refreshes by the cost of the last one. batch_done walks at once or leaves one
 * delayed run per folder, while batch_failed ignores the gap. Both share the per-folder record
 * that walk updates without a lock.
 */
#include "service/indexing/automatic/folder_refreshes.hpp"

#include <algorithm>

namespace qm::service {

namespace {
// A walk may take at most about a tenth of the time a long burst of batches runs.
constexpr int kWalkCostFactor = 10;
}  // namespace

FolderRefreshes::Clock::duration FolderRefreshes::gap(const Folder& f) const {
    // A 3 s walk gives a 30 s gap; a 0.5 s walk gives 5 s, so the 10 s minimum applies.
    return std::max<Clock::duration>(kMinRefreshGap, f.cost * kWalkCostFactor);
}

void FolderRefreshes::walk(const std::string& dir, Folder& f, const std::optional<std::string>& error) {
    // Cleared before the library check, so a folder taken out drops its owed refresh.
    f.folded = false;
    if (!deps_.in_library(dir)) return;
    const auto start = deps_.now();
    deps_.refresh(dir, error);
    f.last_end = deps_.now();
    f.cost = f.last_end - start;
    f.walked = true;
}

void FolderRefreshes::batch_done(const std::vector<std::string>& dirs) {
    for (const auto& dir : dirs) {
        Folder& f = folders_[dir];
        const auto now = deps_.now();
        if (!f.walked || now - f.last_end >= gap(f)) {
            walk(dir, f, std::nullopt);
            continue;
        }
        f.folded = true;
        if (f.scheduled) continue;
        f.scheduled = true;
        deps_.run_later(f.last_end + gap(f) - now, [this, dir] { trailing(dir); });
    }
}

void FolderRefreshes::batch_failed(const std::vector<std::string>& dirs, const std::string& error) {
    for (const auto& dir : dirs) walk(dir, folders_[dir], error);
}

void FolderRefreshes::trailing(const std::string& dir) {
    Folder& f = folders_[dir];
    f.scheduled = false;
    if (!f.folded) return;  // an error's walk came in between and is the newer word
    const auto now = deps_.now();
    // Still too early when an error's walk moved last_end after this run was scheduled and a later
    // batch folded again; the rest is then waited out.
    if (now - f.last_end >= gap(f)) {
        walk(dir, f, std::nullopt);
        return;
    }
    f.scheduled = true;
    deps_.run_later(f.last_end + gap(f) - now, [this, dir] { trailing(dir); });
}

}  // namespace qm::service
