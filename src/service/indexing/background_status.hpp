// background_status: what the library's background work is doing, for the tray's status item,
// the close prompt and the graceful exit. Reads the BackfillState, IndexState and
// ThumbnailGenState watches and probes the embed task lock without waiting. Each read is a
// separate moment, so an answer may already be out of date. Safe from any thread.
#pragma once

#include <optional>
#include <string>

#include "records/watch_states.hpp"

namespace qm::service {

// The pure rule over one reading of the states.
std::optional<std::string> index_status_text(const BackfillState& backfill, bool embed_lock_held,
                                             const IndexState& index, const ThumbnailGenState& thumbnails);
bool exit_busy_check(const BackfillState& backfill, bool embed_lock_held, const ThumbnailGenState& thumbnails);

// Over the process-wide states.
std::optional<std::string> index_status_text();
bool exit_busy_check();

}  // namespace qm::service
