// missing_photo_purge: taking a photo out of the library once its file is really gone. A file
// that is present, or whose check fails for another reason than "not found", stays; so does a
// photo whose drive is not reachable by the volume rule of photo_scope (an unplugged drive or
// an offline share never empties the library). Otherwise its thumbnails and cache entries, its
// index rows (vector, photo row, derived rows) and the duplicate-scan cache go. A failed
// database removal is reported "uncertain", never "purged"; a purged photo is announced
// (photo_removal_notice). Blocks its thread.
#pragma once

#include <string>
#include <vector>

#include "core/log/failure_tally.hpp"
#include "media/thumbnails/thumbnail_cache.hpp"
#include "records/cleanup_records.hpp"
#include "service/library/removals/photo_deletion.hpp"

namespace qm::service {

struct PurgeDeps {
    std::vector<std::string> source_dirs;
    VolumeRule volumes;
    const media::ThumbnailLayout& thumbnails;
    IndexRemoval remove_from_index;
    RemovalNotice removed = {};  // empty: nobody is told
};
PurgeDeps app_purge_deps();

// Its status says whether the photo left the library (purged) or why it stayed. With a tally,
// the photo's log line goes to it instead (a caller of many paths logs them once, by kind).
PurgeResult purge_missing_photo(const PurgeDeps& deps, const std::string& path, log::FailureTally* tally = nullptr);
// The same for each path, in order (the automatic indexer's deletions).
std::vector<PurgeResult> purge_missing_paths(const PurgeDeps& deps, const std::vector<std::string>& paths);
// Many paths at once (the start-up reconciliation), `workers` at a time: the photos of a source
// folder whose drive is away are kept without a look each (one line a folder), the others'
// lines are logged once, by kind, with their count. Answers how many were purged.
std::size_t purge_many(const PurgeDeps& deps, const std::vector<std::string>& paths, std::size_t workers);

}  // namespace qm::service
