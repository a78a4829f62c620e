/*
 * Keeps three process-wide atomic flags as function-local statics, so each starts false at first
 * use, whatever the static initialisation order.
 */
#include "app/app_flags.hpp"

#include "app/app_host.hpp"

namespace qm::app {

std::atomic<bool>& ui_ready() {
    static std::atomic<bool> flag{false};
    return flag;
}

std::atomic<bool>& exit_started() {
    static std::atomic<bool> flag{false};
    return flag;
}

std::atomic<bool>& window_geometry_dirty() {
    static std::atomic<bool> flag{false};
    return flag;
}

}  // namespace qm::app
