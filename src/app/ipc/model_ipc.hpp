// model_ipc: the IPC adapters of the model service (its watch's getter is bridge_ipc's): load_models (load the installed models), download_model and cancel_download
// (install the CLIP models from the configured addresses), get_embed_batch (the locked batch
// size), search_similar_images. Loading,
// downloading and the similar-image search block for long: they run on the blocking pool,
// never on the asynchronous runtime's threads. Start-up registers once. The download's readiness
// check and the similar-image search go through `embeddings` (the application's: ml::ai_hub()),
// which outlives the dispatcher.
#pragma once

#include "app/ipc/ipc_dispatcher.hpp"
#include "ml/provider.hpp"

namespace qm::app {

void register_model_commands(Dispatcher& dispatcher, const ml::EmbeddingProvider& embeddings);

}  // namespace qm::app
