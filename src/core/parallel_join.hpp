// parallel_join: states oneTBB's hand-offs where ThreadSanitizer can see them. The library starts
// and joins its tasks in its own code, which is not built for the checker, so the checker sees no
// order between what a caller wrote before a parallel call, what the tasks wrote, and what the
// caller reads once the call has returned, and reports each pair as a race. A call site wraps each
// body (and reduction) with `task` right before the call and calls `joined` after it returns; the
// join must outlive the tasks. Outside a ThreadSanitizer build it costs nothing.
//     core::ParallelJoin join;
//     pool->execute([&] { tbb::parallel_for(range, join.task([&](const auto& r) { ... })); });
//     join.joined();
#pragma once

#include <utility>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace qm::core {

class ParallelJoin {
public:
    ParallelJoin() = default;
    ParallelJoin(const ParallelJoin&) = delete;
    ParallelJoin& operator=(const ParallelJoin&) = delete;

    // The caller's writes so far are seen by every run of the wrapped body; what a run writes is
    // seen by the caller after `joined`.
    template <class F>
    auto task(F body) const {
        mark_release(&to_tasks_);
        return [this, body = std::move(body)](auto&&... args) -> decltype(auto) {
            mark_acquire(&to_tasks_);
            const Finished finished{this};
            return body(std::forward<decltype(args)>(args)...);
        };
    }

    // After the parallel call (or the task group's wait) has returned.
    void joined() const { mark_acquire(&from_tasks_); }

private:
    struct Finished {
        const ParallelJoin* join;
        ~Finished() { mark_release(&join->from_tasks_); }
    };

    static void mark_release([[maybe_unused]] const char* at) {
#if defined(__SANITIZE_THREAD__)
        __tsan_release(const_cast<char*>(at));
#endif
    }
    static void mark_acquire([[maybe_unused]] const char* at) {
#if defined(__SANITIZE_THREAD__)
        __tsan_acquire(const_cast<char*>(at));
#endif
    }

    // Only their addresses are used: one for each direction, so that runs are not ordered
    // among themselves.
    char to_tasks_ = 0;
    char from_tasks_ = 0;
};

}  // namespace qm::core
