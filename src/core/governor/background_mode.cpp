/*
 * Lowers the calling thread's priority at most once, remembering success per thread, and hands
 * freed heap memory back on request.
 */
#include "core/governor/background_mode.hpp"

#include "core/log/logger.hpp"
#include "platform/thread_priority.hpp"

namespace qm::core {
namespace {

constexpr std::string_view kLog = "quillmere_lib::core::thread_priority";
// Each thread has its own flag, so no lock is needed.
thread_local bool t_in_background = false;

}  // namespace

bool enter_background_mode() {
    if (t_in_background) return true;
    auto lowered = platform::lower_current_thread_priority();
    if (!lowered) {
        log::debug(kLog, "[Priority] background mode not entered: {}", lowered.error().message);
        return false;
    }
    // Set only on success, so a failed attempt is tried again at the next call.
    t_in_background = true;
    return true;
}

void trim_working_set() {
    platform::release_free_heap();
    log::debug(kLog, "[Priority] Working set trimmed after batch task");
}

}  // namespace qm::core
