// embed_run: one indexing run of the configured source folders as the indexing command starts it.
// One run at a time (a second start is refused while the running flag is set); the run waits for
// the CLIP model (without one it indexes placeholders for the vector backfill), then scans, with
// every progress value in core::embed_status(), on the "embed-progress" event and to `send`, and
// a closing value to `send` alone. Afterwards every configured folder's status is recounted in the
// background, one folder after another. `token` is the run's stop request; stop_embed reaches it
// from the start of the model wait. Blocks its thread for the whole run.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "ml/provider.hpp"
#include "platform/data_dirs.hpp"
#include "platform/error.hpp"
#include "records/json_text.hpp"
#include "service/indexing/embed_task.hpp"
#include "service/indexing/model_wait.hpp"

namespace qm::service {

// A progress value's text for the caller's channel: throttled, or a closing value always sent.
using ProgressSend = std::function<void(const json::Text& message, bool throttled)>;

// The command's status: "started" (the scan ran, whether it finished, stopped or failed),
// "stopped" (stopped during the model wait), "model_error", "model_timeout"; a busy error while
// another run holds the flag, an io error when the data folder cannot be written (nothing is
// started: the run could store neither rows nor thumbnails). The run embeds through
// `embeddings`, which outlives it.
Result<std::string> run_embed_images(const ml::EmbeddingProvider& embeddings, const CancelToken& token,
                                     const ProgressSend& send);
// The same with the model's state from `probe`, its wait up to `model_wait` and the data folder
// `data_dir` (tests).
Result<std::string> run_embed_images(const ml::EmbeddingProvider& embeddings, const ModelProbe& probe,
                                     std::chrono::milliseconds model_wait, const CancelToken& token,
                                     const ProgressSend& send,
                                     const std::filesystem::path& data_dir = platform::app_data_dir());
// Whether a file can be made in `dir` (a probe file is made and removed): a read-only mount, a
// folder without write access or a missing folder answers an io error naming the folder.
Result<void> check_data_folder_writable(const std::filesystem::path& dir);

}  // namespace qm::service
