// listing_ipc: the IPC adapters of the unranked photo listings (get_recent_photos,
// get_photos_by_tag, get_photos_by_paths, get_on_this_day_photos) and of the filter panel's
// candidates (get_filter_candidates). get_recent_photos and get_filter_candidates wait up to
// 30 s for the library database; the others answer empty while it is not open. All run off the
// runtime's threads.
#pragma once

#include "app/ipc/ipc_dispatcher.hpp"

namespace qm::app {

void register_listing_commands(Dispatcher& dispatcher);

}  // namespace qm::app
