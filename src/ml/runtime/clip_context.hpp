// clip_context: what the CLIP engine and its helpers share: the monotonic clock of the idle,
// cool-down and recovery timers, the folder of the config.json they keep their provider
// book-keeping in, and the two book-keeping writes the GPU recovery makes. Tests replace all of
// it through clip_engine_testing.hpp. Safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace qm::ml {

// Monotonic milliseconds (never 0 in practice: 0 means "never" in every timer).
using ClipClock = std::uint64_t (*)();
std::uint64_t clip_now_ms();

std::filesystem::path clip_config_dir();

// failed_eps in config.json: a provider that failed for good is added ("cpu" never is); one
// whose failure was a device reset is taken off again.
void recovery_mark_ep_failed(const std::string& key);
void recovery_reset_failed_ep(const std::string& key);

}  // namespace qm::ml
