// batch_hooks: the steps of other features that an indexing batch runs when they exist, wired by
// start-up: after a batch of photos was written by either road (the full scan or an automatic
// batch), the text-recognition pass. Safe from any thread.
#pragma once

#include <functional>

namespace qm::service {

struct AutoIndexHooks {
    std::function<void()> ocr_backfill;  // empty: logged as not available
};
void set_auto_index_hooks(AutoIndexHooks hooks);
// Starts the text-recognition pass through the wired hook (reading text needs no CLIP model, so
// placeholder batches count too).
void start_text_pass_after_batch();

}  // namespace qm::service
