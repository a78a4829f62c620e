// indexing_ipc: the library-management commands around indexing: prescan_dir and get_dir_stats
// (what a folder holds, library photos per folder) and backfill_embeddings (starts the vector
// backfill in the background and answers at once). Thin adapters over the service modules;
// the folder walks and database counts run on the blocking executor. The backfill embeds through
// `embeddings` (the application's: ml::ai_hub()), which outlives the dispatcher.
#pragma once

#include "app/ipc/ipc_dispatcher.hpp"
#include "ml/provider.hpp"

namespace qm::app {

void register_indexing_commands(Dispatcher& dispatcher, const ml::EmbeddingProvider& embeddings);

}  // namespace qm::app
