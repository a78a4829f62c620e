// indexing_watches: the live states of indexing that the UI follows, IndexState and
// BackfillState, each published on "bridge:watch:<Name>" when it changes. The update
// functions are the only writers; any thread may call them.
#pragma once

#include <cstdint>

#include "core/published_value.hpp"
#include "records/watch_states.hpp"

namespace qm::service {

core::PublishedValue<IndexState>& index_state_watch();
core::PublishedValue<BackfillState>& backfill_state_watch();

// db_count = count, cleared false; the sequence number stays.
void index_state_update(std::uint64_t count);

void backfill_state_start(std::uint64_t total);      // running, done 0, "running"
void backfill_state_progress(std::uint64_t done);
void backfill_state_stopped(std::uint64_t done);     // not running, "stopped"
void backfill_state_mark_done(std::uint64_t done);   // not running, "done"
void backfill_state_mark_error();                    // not running, "error"; counts kept

}  // namespace qm::service
