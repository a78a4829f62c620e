/*
 * Start-up step that migrates the old settings before the sink is attached, so the stores announce
 * nothing until that is done.
 */
#include "bridge/registration.hpp"

#include "bridge/stores.hpp"
#include "bridge/watch_catalogue.hpp"
#include "core/config.hpp"
#include "core/log/logger.hpp"

namespace qm::bridge {

void register_bridges(const EventSink& sink) {
    core::migrate_legacy_settings();
    attach_stores(sink);
    attach_watches(sink);
    log::info("quillmere_lib::bridge", "[Bridge] All bridges registered with AppHandle");
}

}  // namespace qm::bridge
