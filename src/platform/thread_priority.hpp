// thread_priority: the background mode of a thread and returning freed heap to the system.
// Background mode = nice 19, the idle scheduling policy and the idle I/O class, for the
// calling thread only (threads and processes it starts inherit them). An
// unprivileged thread cannot raise them again, so only dedicated background threads may
// enter it, never the runtime's shared pool threads.
#pragma once

#include "platform/error.hpp"

namespace qm::platform {

Result<void> lower_current_thread_priority();

// For a worker child started by a background thread, which inherits its mode: back to the
// normal policy and nice 0. Unprivileged processes may be refused (the error says which step).
Result<void> restore_normal_process_priority();

// malloc_trim: hands free heap pages back; true when memory was released.
bool release_free_heap();

// Every thread of this process allocates from the one main heap. For the inference workers:
// ONNX Runtime allocates each run's buffers afresh, and in a thread's own heap arena those
// pages went back and were faulted in again on every run (a tenth of a model's run time).
// Call before the process starts threads.
void use_main_heap_only();

// Freed heap pages stay with the process (buffers up to 32 MiB come from the heap, and the
// heap's top is not handed back), so a process that allocates the same buffers on every run
// faults them in once. For the inference workers, whose peak is reached on every run anyway.
void keep_freed_heap_pages();

}  // namespace qm::platform
