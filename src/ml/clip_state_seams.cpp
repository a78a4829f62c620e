/*
 * Brings the process back to fresh CLIP state by running the four part resets in turn.
 */
#include "ml/clip_state_seams.hpp"

namespace qm::ml {

void reset_clip_state() {
    reset_in_process_clip();
    reset_worker_pool_clip();
    reset_embed_batch();
    reset_ep_choice();
}

}  // namespace qm::ml
