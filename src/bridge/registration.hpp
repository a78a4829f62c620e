// registration: start-up hands the event sink to the bridge once. Before it every watch and
// store keeps its values but sends nothing; from it on the "settings" and "behavior" stores
// and all ten watches send their events. The window-state store never gets the sink.
#pragma once

#include "bridge/event_sink.hpp"

namespace qm::bridge {

// Folds the legacy settings file into config.json first; never fails.
void register_bridges(const EventSink& sink = ui_event_sink());

}  // namespace qm::bridge
