// clip_state_seams: the ways into the process-wide CLIP state that lives in file-private
// statics (the in-process engine's slot and life cycle, its GPU recovery counters, the worker
// pool's life cycle and client, the batch-size rules, the provider choice). A process keeps
// that state for its whole life; tests and benchmarks live many lives in one process, so they
// put an engine of their own in the slot and take everything back to a fresh start. Each part
// is defined beside the statics it reaches. The application never calls these; none may run
// while an embedding does.
#pragma once

#include <memory>
#include <string>

namespace qm::ml {

struct ClipSessions;

// The in-process engine is `engine`, ready without a load, its provider named `main_ep_display_name`.
void install_clip_engine(std::unique_ptr<ClipSessions> engine, std::string main_ep_display_name);

// Every part below: a fresh process's CLIP state (the surroundings are the caller's to put back).
void reset_clip_state();

void reset_in_process_clip();   // the engine slot, its life cycle and the GPU recovery counters
void reset_worker_pool_clip();  // the pool provider's life cycle and the installed worker client
void reset_embed_batch();       // the user's lock and the override after a GPU reset
void reset_ep_choice();         // the provider in use and the first-install latch

}  // namespace qm::ml
