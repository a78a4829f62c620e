// usage_ipc: the IPC adapters of the behaviour records and suggestions, the change log, the
// usage-event day files and the feedback files, and the start-up behaviour maintenance task.
#pragma once

#include <boost/asio/io_context.hpp>

#include "app/ipc/ipc_dispatcher.hpp"

namespace qm::app {

void register_usage_commands(Dispatcher& dispatcher);
// First run 300 s after start, then 1800 s after each run ends.
void start_behavior_maintenance_task(boost::asio::io_context& io);

}  // namespace qm::app
