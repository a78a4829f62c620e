/*
 * Keeps one process-wide published state per state type and passes the values its subscriber
 * receives to the UI as JSON events. The first access to a state builds it and attaches that
 * subscriber, so no set-up call is needed. A backfill start replaces the whole state, while the
 * later calls edit single fields in place, so the total given at the start lasts until the next
 * one.
 */
#include "service/indexing_watches.hpp"

#include <string>

#include "core/ui_events.hpp"

namespace qm::service {

namespace {

template <class T>
core::PublishedValue<T>& watch(const char* name) {
    // Built once for each T, so the name counts only on the first call for that type. It is never
    // deleted, so a thread still running at exit finds it alive.
    static auto* value = [name] {
        auto* v = new core::PublishedValue<T>();
        v->subscribe([event = std::string(kWatchEventPrefix) + name](const T& s) {
            ui_events::emit(event, json::to_value(s));
        });
        return v;
    }();
    return *value;
}

}  // namespace

core::PublishedValue<IndexState>& index_state_watch() { return watch<IndexState>("IndexState"); }
core::PublishedValue<BackfillState>& backfill_state_watch() { return watch<BackfillState>("BackfillState"); }

void index_state_update(std::uint64_t count) {
    index_state_watch().update([&](IndexState& s) {
        s.db_count = count;
        s.cleared = false;
    });
}

void backfill_state_start(std::uint64_t total) {
    backfill_state_watch().set(BackfillState{true, 0, total, std::string("running")});
}

void backfill_state_progress(std::uint64_t done) {
    backfill_state_watch().update([&](BackfillState& s) { s.done = done; });
}

void backfill_state_stopped(std::uint64_t done) {
    backfill_state_watch().update([&](BackfillState& s) {
        s.running = false;
        s.done = done;
        s.status = "stopped";
    });
}

void backfill_state_mark_done(std::uint64_t done) {
    backfill_state_watch().update([&](BackfillState& s) {
        s.running = false;
        s.done = done;
        s.status = "done";
    });
}

void backfill_state_mark_error() {
    backfill_state_watch().update([](BackfillState& s) {
        s.running = false;
        s.status = "error";
    });
}

}  // namespace qm::service
