// places_ipc: the IPC adapters of the place and memory commands: migrate_locations_to_district,
// get_city_footprint, get_memories, get_photo_stats, generate_moments and get_moments. All run
// off the runtime's threads over the shared library database.
#pragma once

#include "app/ipc/ipc_dispatcher.hpp"

namespace qm::app {

void register_places_commands(Dispatcher& dispatcher);

}  // namespace qm::app
