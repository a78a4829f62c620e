// periodic: endless tasks on an Asio runtime: run `fn` after `first`, then again
// `period` after each run ends (runs drift by their own duration). Nothing stops them;
// they end with the process (or when the io_context stops, in tests).
#pragma once

#include <chrono>
#include <functional>

#include <boost/asio/io_context.hpp>

namespace qm::app {

void run_every(boost::asio::io_context& io, std::chrono::milliseconds first, std::chrono::milliseconds period,
               std::function<void()> fn);

}  // namespace qm::app
