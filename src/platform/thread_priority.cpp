#include "platform/thread_priority.hpp"

#include <malloc.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qm::platform {
namespace {

// From linux/ioprio.h, which glibc does not wrap.
constexpr int kIoprioWhoProcess = 1;
constexpr int kIoprioClassIdle = 3;
constexpr int kIoprioClassShift = 13;

}  // namespace

Result<void> lower_current_thread_priority() {
    const pid_t tid = static_cast<pid_t>(::syscall(SYS_gettid));
    // With a thread id, PRIO_PROCESS and IOPRIO_WHO_PROCESS act on that one thread.
    if (::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), 19) != 0) {
        return fail("setpriority: {}", std::strerror(errno));
    }
    // Nice 19 alone still lets a background thread finish its time slice when a request's
    // thread wakes (up to a few milliseconds, measured while indexing); the idle policy is
    // preempted at once. It is taken per thread, and what the thread starts inherits it.
    const sched_param none{};
    if (::sched_setscheduler(tid, SCHED_IDLE, &none) != 0) {
        return fail("sched_setscheduler: {}", std::strerror(errno));
    }
    if (::syscall(SYS_ioprio_set, kIoprioWhoProcess, tid, kIoprioClassIdle << kIoprioClassShift) != 0) {
        return fail("ioprio_set: {}", std::strerror(errno));
    }
    return {};
}

Result<void> restore_normal_process_priority() {
    const sched_param none{};
    if (::sched_setscheduler(0, SCHED_OTHER, &none) != 0) {
        return fail("sched_setscheduler: {}", std::strerror(errno));
    }
    if (::setpriority(PRIO_PROCESS, 0, 0) != 0) return fail("setpriority: {}", std::strerror(errno));
    return {};
}

bool release_free_heap() { return ::malloc_trim(0) == 1; }

void use_main_heap_only() { (void)::mallopt(M_ARENA_MAX, 1); }

void keep_freed_heap_pages() {
    // Setting either value also ends glibc's own adjustment of both.
    (void)::mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
    (void)::mallopt(M_TRIM_THRESHOLD, 1024 * 1024 * 1024);
}

}  // namespace qm::platform
