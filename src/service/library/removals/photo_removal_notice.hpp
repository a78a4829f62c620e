// photo_removal_notice: what follows every road that takes photos out of the library (folder
// removal, exclusion, deletion, the purge of files gone from disk, the start-up clean-up):
// album covers that showed one of them move on (db::move_covers_off), then the UI hears
// "photos-removed" {"paths","total"} (total: the photo rows left), and, when a cover moved,
// "bridge:sync-changed:albums" with the albums as stored. Never fails its caller: a failed
// cover move or count is logged and the event still goes. Blocks on the database briefly.
#pragma once

#include <functional>
#include <span>
#include <string>

#include "db/sql/library_database.hpp"

namespace qm::service {

inline constexpr std::string_view kPhotosRemovedEvent = "photos-removed";

// Nothing for no paths; `db` null (not open yet): the event alone, with total 0.
void announce_photos_removed(db::LibraryDatabase* db, std::span<const std::string> paths);

// The hook the removal roads take (tests: empty or their own); the application's announces
// against the shared library database.
using RemovalNotice = std::function<void(std::span<const std::string> paths)>;
RemovalNotice app_removal_notice();

}  // namespace qm::service
