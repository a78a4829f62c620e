// governor_permit: a permit of the resource governor for work on threads of its own (the
// queue's executor threads, a request's blocking thread). The thread sleeps on the governor's
// permit notify and wakes as soon as a permit is free, instead of polling for one.
#pragma once

namespace qm::core {

// Blocks until a permit is taken; pair every call with core::release_permit().
void acquire_governor_permit();

}  // namespace qm::core
