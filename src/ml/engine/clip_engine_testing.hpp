// clip_engine_testing: the CLIP engine's test hooks: a fake engine in the engine slot, a fake
// clock, a scratch config folder and observed provider book-keeping, and a reset of every
// process-wide CLIP state. Never called by the application.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ml/runtime/clip_context.hpp"
#include "ml/engine/clip_sessions.hpp"

namespace qm::ml {

struct ClipTestHooks {
    ClipClock clock = nullptr;
    std::function<void(const std::string&)> mark_ep_failed;
    std::function<void(const std::string&)> reset_failed_ep;
    std::optional<std::filesystem::path> config_dir;  // where config.json is read and written
};

void set_clip_test_hooks(ClipTestHooks hooks);
void install_clip_engine_for_testing(std::unique_ptr<ClipSessions> engine, std::string main_ep_display_name);
// Resets the engine in this process and the worker pool's provider (and its client slot).
void reset_clip_state_for_testing();
void reset_worker_pool_clip_for_testing();  // the worker pool's part alone

}  // namespace qm::ml
