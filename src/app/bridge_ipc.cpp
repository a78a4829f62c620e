/*
 * Answers state queries from the watches: registration binds a command name to a watch accessor,
 * and a call reads that watch and converts its value to JSON.
 */
#include "app/bridge_ipc.hpp"

#include "bridge/watch_catalogue.hpp"

namespace qm::app {
namespace {

// Captures the accessor, not a value, so the watch is looked up at call time and registering does
// not touch it.
template <class T>
Handler getter(bridge::Watch<T>& (*watch)()) {
    return [watch](const CallContext&) -> IpcResult { return json::to_value(watch().get()); };
}

}  // namespace

void register_bridge_commands(Dispatcher& d) {
    d.add("get_index_state", getter(&bridge::index_state_watch));
    d.add("get_model_state", getter(&bridge::model_state_watch));
    d.add("get_power_state", getter(&bridge::power_state_watch));
    d.add("get_backfill_state", getter(&bridge::backfill_state_watch));
    d.add("get_ocr_backfill_state", getter(&bridge::ocr_backfill_state_watch));
    d.add("get_thumbnail_gen_state", getter(&bridge::thumbnail_gen_state_watch));
    d.add("get_auto_categorize_state", getter(&bridge::auto_categorize_state_watch));
    d.add("get_system_load_state", getter(&bridge::system_load_watch));
    d.add("get_memory_pressure", getter(&bridge::memory_pressure_watch));
}

}  // namespace qm::app
