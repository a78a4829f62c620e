// ep_probe: a GPU execution provider is tried in a throw-away `--probe-ep` child before the
// process that runs inference touches the driver. Exit codes: 0 usable, 1 failed cleanly,
// 2 transient GPU fault (device lost or hung), anything else a crash. The parent remembers
// passed providers for the process and records failed ones in failed_eps; every in-process
// GPU build is bracketed by the ep_probe_in_progress crash marker.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "ml/engine/clip_session.hpp"
#include "platform/error.hpp"

namespace qm::ml {

// Parent side: the session for `ep`, probed first unless skip_probe or passed earlier.
Result<std::unique_ptr<ImageSession>> probe_ep_in_subprocess(const std::filesystem::path& image_model,
                                                             std::string_view ep, unsigned intra_threads,
                                                             bool skip_probe);

// Child side (--probe-ep): build a session for `ep` from <model_dir>/image_encoder_dml.onnx and
// run one all-zero inference whose output must not be all zero. Writes its progress lines
// to the error stream.
Result<void> run_ep_probe(std::string_view ep, const std::filesystem::path& model_dir);

}  // namespace qm::ml
