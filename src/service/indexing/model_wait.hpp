// model_wait: the wait of an indexing command for the CLIP model before its run. An installed
// (or already loaded) model is waited for, polled every 500 ms, up to 120 s: its start-up load
// may still be in progress. Without one the run indexes placeholders for the vector backfill.
// Blocks the calling thread; the token is the run's stop request.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "service/indexing/embed_task.hpp"

namespace qm::ml {
class EmbeddingProvider;
}

namespace qm::service {

inline constexpr std::chrono::milliseconds kModelWaitLimit = std::chrono::seconds(120);

enum class ModelWaitState { absent, ready, stopped, failed, timed_out };
struct ModelWait {
    ModelWaitState state = ModelWaitState::absent;
    std::string error;  // failed: the load's error text
};

// Where the model's state comes from.
struct ModelProbe {
    std::function<bool()> installed;
    std::function<bool()> ready;
    std::function<std::optional<std::string>()> load_error;
};
// The user's model folder and `embeddings` (the application's: ml::ai_hub()), which outlives it.
ModelProbe model_probe(const ml::EmbeddingProvider& embeddings);

ModelWait wait_for_embed_model(const CancelToken& token, const ModelProbe& probe,
                               std::chrono::milliseconds limit = kModelWaitLimit);

// The library (database and vector store) opens once the window is up: indexing work that writes
// waits for it, polled every 200 ms, up to `limit` or until `stopped`. True once it is open.
bool wait_for_library_open(std::chrono::milliseconds limit, const std::function<bool()>& stopped);

}  // namespace qm::service
