// ep_select: on which execution provider the image encoder runs, chosen at every in-process
// engine load from the user's compute_backend, the cached winner, the hardware recommendation
// and the failed list in config.json, and the session built for it. CURRENT_EP holds the
// display name of the provider in use ("DirectML" or "CPU"; empty before any choice).
// Every GPU attempt goes through the probe of ep_probe; on Linux only the CPU ever wins.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "ml/engine/clip_session.hpp"
#include "platform/error.hpp"

namespace qm::ml {

std::string main_ep_display_name();
void set_main_ep_display_name(std::string name);

Result<std::unique_ptr<ImageSession>> select_execution_provider(const std::filesystem::path& image_model,
                                                                unsigned intra_threads);

}  // namespace qm::ml
