// ocr_ipc: the IPC adapters of text recognition: get_photo_texts, search_by_text,
// clear_ocr_data and extract_ocr_on_demand (which passes the asset scope's check), and the
// backfill's start_ocr_backfill, backfill_ocr, cancel_ocr_backfill and get_ocr_status. All run
// off the runtime's threads.
#pragma once

#include "app/ipc/ipc_dispatcher.hpp"

namespace qm::app {

void register_ocr_commands(Dispatcher& dispatcher);

// Test builds: the pool's and the backfill's waits cut to what a loaded test machine still
// meets with real recognitions, so a fault shows in seconds, not minutes; the start-up's text
// pass begins 3 s after the resume instead of 120 s.
void shorten_ocr_limits_for_tests();

}  // namespace qm::app
