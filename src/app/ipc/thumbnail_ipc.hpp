// thumbnail_ipc: the IPC adapters of the thumbnail and BlurHash commands, and the start of the
// thumbnail scheduler with its exit hook. Every path is checked against the asset scope first;
// a path outside it is a failed item and is never decoded.
#pragma once

#include "app/ipc/ipc_dispatcher.hpp"

namespace qm::app {

void register_thumbnail_commands(Dispatcher& dispatcher);
// The generation, prefetch, cache and preview commands (part of register_thumbnail_commands).
void register_thumbnail_generation_commands(Dispatcher& dispatcher);
// Start-up: the scheduler, the disk-kind probe of the drive gate and the exit-time shutdown.
void start_thumbnail_services();

}  // namespace qm::app
