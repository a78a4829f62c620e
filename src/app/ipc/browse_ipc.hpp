// browse_ipc: the IPC adapters of browsing by date (search_by_date, get_timeline,
// get_photo_dates), of ratings (set_photo_rating, batch_set_rating), of the colour search and
// its backfill (search_by_color, backfill_colors) and of search by a pasted image
// (search_similar_from_base64) and its path diagnostics (debug_path_match). All run off the
// runtime's threads; none waits for the library database.
#pragma once

#include "app/ipc/ipc_dispatcher.hpp"
#include "ml/provider.hpp"

namespace qm::app {

void register_browse_commands(Dispatcher& dispatcher, const ml::EmbeddingProvider& embeddings);

}  // namespace qm::app
