// embed_ipc: the indexing commands. embed_images_stream runs the full scan over the configured
// source folders (one run at a time), with its progress on the UI's channel (a throttled
// channel: one value per 100 ms, closing values always sent) and as the "embed-progress" event;
// stop_embed cancels the run in progress. Without a loaded or loadable CLIP model the photos are stored as
// placeholders for the vector backfill. After a run every configured folder's status is
// recounted in the background, one after another ("error" with the run's error text when it failed).
// The runs embed through `embeddings` (the application's: ml::ai_hub()), which outlives the dispatcher.
#pragma once

#include "app/ipc/ipc_dispatcher.hpp"
#include "ml/provider.hpp"

namespace qm::app {

void register_embed_commands(Dispatcher& dispatcher, const ml::EmbeddingProvider& embeddings);

}  // namespace qm::app
