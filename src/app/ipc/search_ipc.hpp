// search_ipc: the IPC adapters of the search service: semantic search (search) and result
// paging (search_next_page), composite search, and the library counters and upkeep commands
// (get_photo_total, get_db_count, get_inference_info, dedup_index). The searches embed their
// text through `embeddings` (the application's: ml::ai_hub()), which outlives the dispatcher.
// Commands that read the database or run inference answer off the runtime's threads. Start-up
// registers once.
#pragma once

#include "app/ipc/ipc_dispatcher.hpp"
#include "service/search/search.hpp"

namespace qm::app {

void register_search_commands(Dispatcher& dispatcher, const ml::EmbeddingProvider& embeddings);

}  // namespace qm::app
