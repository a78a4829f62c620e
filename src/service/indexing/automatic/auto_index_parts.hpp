// auto_index_parts: what the automatic indexer's start-up and its batch step share: the exit
// check, the serial job lines and the bookkeeping of the folders a batch left
// unfinished. Internal to service/indexing/automatic.
#pragma once

#include <set>
#include <string>
#include <string_view>

#include "core/guarded.hpp"
#include "core/shared_state.hpp"
#include "service/indexing/automatic/auto_indexer.hpp"
#include "service/indexing/automatic/folder_refreshes.hpp"

namespace qm::service::auto_index {

inline bool exit_requested() { return core::embed_stop_requested().load(); }

// The batches, one after another on the blocking pool.
SerialJobs& batch_jobs();
// The status refreshes of the source folders the batches touch.
FolderRefreshes& folder_refreshes();
// The folders whose record the automatic indexer left unfinished by the count rule, or owes a
// walk: a clean stop records them done (settle_auto_index_for_exit).
core::Guarded<std::set<std::string>>& unsettled();

// One batch of reported paths: those still in the source folders and on disk get their
// thumbnails and embeddings; the touched folders' records follow.
void process_index_batch(std::vector<std::string> batch, const ml::EmbeddingProvider& embeddings);

}  // namespace qm::service::auto_index
