// background_mode: lowered CPU and I/O priority for threads that do background batch work,
// and giving freed memory back after a batch task.
// Linux cannot undo a thread's lowered priority without privileges, so the mode is entered
// once per thread and kept: only dedicated background threads enter it, never the
// asynchronous runtime's shared pool threads; leaving it is a no-op.
#pragma once

namespace qm::core {

// True when the calling thread is (now or already) in background mode; failures are logged
// at debug level and otherwise ignored.
bool enter_background_mode();
void trim_working_set();  // after a batch task

}  // namespace qm::core
