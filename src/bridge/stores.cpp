/*
 * Builds each shared store at its first call and keeps it for the life of the process. The
 * function-local statics make that first call thread-safe, and the returned references stay valid
 * while other statics are destroyed at exit.
 */
#include "bridge/stores.hpp"

#include "core/config.hpp"

namespace qm::bridge {
namespace {

// Never destroyed: stores are used until the process ends, exit paths included.
using Kept = std::shared_ptr<SyncStore>*;
Kept keep(std::shared_ptr<SyncStore> store) { return new std::shared_ptr<SyncStore>(std::move(store)); }

}  // namespace

SyncStore& settings_store() {
    static const Kept s = keep(SyncStore::with_path("settings", core::config_path()));
    return **s;
}

SyncStore& behavior_store() {
    static const Kept s = keep(SyncStore::in_folder("behavior"));
    return **s;
}

SyncStore& window_state_store() {
    static const Kept s = keep(SyncStore::in_folder("window-state"));
    return **s;
}

SyncStore& page_memory_store() {
    static const Kept s = keep(SyncStore::in_folder("page-memory"));
    return **s;
}

CloseBehavior close_behavior_or_defaults(const SyncStore& store) {
    auto b = store.load<CloseBehavior>();
    if (b && *b) return **b;
    return kDefaultCloseBehavior;
}

void attach_stores(const EventSink& sink) {
    // Each store gets its own copy of the sink; the other two stores are left out on purpose and
    // save silently.
    settings_store().attach(sink);
    behavior_store().attach(sink);
}

}  // namespace qm::bridge
