// search_ipc: the IPC adapters of semantic search (search) and result paging
// (search_next_page). `embed` turns a keyword into its query vector; while none is bound
// (empty), search answers the engine's not-ready text. Start-up registers once.
#pragma once

#include "app/ipc_dispatcher.hpp"
#include "service/search.hpp"

namespace qm::app {

void register_search_commands(Dispatcher& dispatcher, service::QueryEmbedder embed = {});

}  // namespace qm::app
