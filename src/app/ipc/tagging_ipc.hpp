// tagging_ipc: the IPC adapters of automatic tagging and classification (auto_tag,
// get_auto_tags, auto_classify, get_auto_classification) and of auto-categorising
// (auto_categorize_preview, auto_categorize_apply, start_auto_categorize,
// undo_auto_categorize). The passes run off the runtime's threads: they embed text and walk
// the whole library.
#pragma once

#include "app/ipc/ipc_dispatcher.hpp"

namespace qm::app {

void register_tagging_commands(Dispatcher& dispatcher);

}  // namespace qm::app
