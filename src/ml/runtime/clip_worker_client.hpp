// clip_worker_client: the slot through which the worker pool's embedding provider
// (ml/worker/clip_worker_provider) reaches its --clip-worker child. The worker pool installs itself
// at start-up; tests install a fake. The slot is
// safe from any thread; a client's calls are synchronous.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "ml/embedding.hpp"
#include "platform/error.hpp"

namespace qm::ml {

enum class ClipRequestKind { text, texts, image, images, image_rgb, images_rgb };
struct ClipWorkerReady {
    std::string ep;
    std::size_t batch = 0;
};
class ClipWorkerClient {
public:
    virtual ~ClipWorkerClient() = default;
    virtual Result<ClipWorkerReady> ensure_worker(const std::filesystem::path& model_dir) = 0;  // start and await ready
    virtual Result<void> get_or_spawn(const std::filesystem::path& model_dir) = 0;              // live worker, or start one
    // One request; the reply's vectors as they came (the provider checks count and length).
    virtual Result<std::vector<Embedding>> request(ClipRequestKind kind, std::span<const std::string> texts,
                                                   std::span<const std::span<const std::uint8_t>> blobs) = 0;
    // Stops the worker when still_idle() holds, tested again under the pool's lock so a use that
    // came in after the caller's own idle test keeps it; true when one was stopped.
    virtual bool shutdown_if_idle(const std::function<bool()>& still_idle) = 0;
    virtual std::string worker_ep() = 0;   // empty before a worker reported ready
    virtual std::size_t worker_batch() = 0;  // 0 before a worker reported ready
};
void install_clip_worker_client(std::shared_ptr<ClipWorkerClient> client);
std::size_t worker_reported_batch();  // the live client's worker_batch, 0 without one

std::shared_ptr<ClipWorkerClient> installed_clip_worker_client();  // null before one is installed

}  // namespace qm::ml
