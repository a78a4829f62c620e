// thread_executors: dispatcher executors that run every job on a detached thread of its own, so
// a command's work never waits for a runtime the test does not start.
#pragma once

#include <thread>
#include <utility>

#include "app/ipc/ipc_dispatcher.hpp"

namespace qm_test {

inline qm::app::Executors thread_executors() {
    qm::app::Executor spawn = [](qm::app::Job job) { std::thread(std::move(job)).detach(); };
    return qm::app::Executors{spawn, spawn};
}

}  // namespace qm_test
