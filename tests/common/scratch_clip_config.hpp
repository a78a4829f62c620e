// scratch_clip_config: the CLIP engine's surroundings with config.json in a scratch folder, so a
// test that loads the engine never touches the user's provider book-keeping. Put in place with
// qm::ml::set_clip_surroundings; keep it alive (static) while it is.
#pragma once

#include <filesystem>
#include <system_error>
#include <utility>

#include "ml/runtime/clip_surroundings.hpp"

namespace qm_test {

class ScratchClipConfig : public qm::ml::SystemClipSurroundings {
public:
    explicit ScratchClipConfig(std::filesystem::path dir) : dir_(std::move(dir)) {
        std::error_code ec;
        std::filesystem::create_directories(dir_, ec);
    }
    std::filesystem::path config_dir() const override { return dir_; }

private:
    std::filesystem::path dir_;
};

}  // namespace qm_test
