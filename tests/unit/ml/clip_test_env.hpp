// Shared set-up of the CLIP tests: in-process mode, the engine in this process as the provider
// under test, and surroundings of their own: a clock moved by hand, config.json in a scratch
// folder, and the GPU recovery's book-keeping writes recorded instead of made.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "ml/clip_state_seams.hpp"
#include "ml/engine/clip_engine.hpp"

namespace qm::ml::testing {

inline const EmbeddingProvider& clip() { return in_process_clip(); }

inline std::atomic<std::uint64_t> fake_now_ms{1'000'000'000};

struct BookkeepingLog {
    std::vector<std::string> marked;
    std::vector<std::string> reset;
};

// Resets every process-wide CLIP state and puts the tests' surroundings in place; returns the
// log of the book-keeping writes.
BookkeepingLog& fresh_clip_state();
std::filesystem::path scratch_dir(const std::string& name);
std::filesystem::path tiny_model_dir();

// A PNG of one flat colour (grey for 1 channel; alpha 0 for 4 channels).
std::vector<std::uint8_t> encode_png(int width, int height, int channels, std::uint8_t r, std::uint8_t g = 0, std::uint8_t b = 0);

}  // namespace qm::ml::testing
