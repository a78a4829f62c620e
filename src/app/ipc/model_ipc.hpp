// model_ipc: the IPC adapters of the model service (its watch's getter is bridge_ipc's): load_models (load the installed models), download_model and cancel_download
// (install the CLIP models from the configured addresses), search_similar_images. Loading,
// downloading and the similar-image search block for long: they run on the blocking pool,
// never on the asynchronous runtime's threads. Start-up registers once.
#pragma once

#include "app/ipc/ipc_dispatcher.hpp"

namespace qm::app {

void register_model_commands(Dispatcher& dispatcher);

}  // namespace qm::app
