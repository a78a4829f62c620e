// periodic: endless tasks on an Asio runtime: run `fn` after `first`, then again
// `period` after each run ends (runs drift by their own duration). Nothing stops them;
// they end with the process (or when the io_context stops, in tests).
// run_every runs `fn` on the loop's own threads: it must not block. run_every_on runs it on
// `pool` (work that may block, such as a look at a network mount that hangs), the timer staying
// on the loop; the next run is timed from the end of the last, so two runs never overlap.
#pragma once

#include <chrono>
#include <functional>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

namespace qm::app {

void run_every(boost::asio::io_context& io, std::chrono::milliseconds first, std::chrono::milliseconds period,
               std::function<void()> fn);
void run_every_on(boost::asio::io_context& io, boost::asio::thread_pool& pool, std::chrono::milliseconds first,
                  std::chrono::milliseconds period, std::function<void()> fn);

}  // namespace qm::app
