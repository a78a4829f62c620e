// clip_worker: the `--clip-worker` process. It loads the CLIP engine in its own process,
// writes the ready line, then answers request lines from its standard input with one
// response line each: text kinds on the thread "clip-worker-txt", image kinds on
// "clip-worker-img", so a text query never waits behind an image batch. Unreadable lines are
// answered with id 0. Only protocol lines reach the real standard output; anything a library
// prints goes to standard error. The worker ends when its input ends, after answering what
// it had queued.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ml/worker/clip_worker_protocol.hpp"
#include "platform/child_process.hpp"
#include "platform/error.hpp"

namespace qm::ml {

struct ClipWorkerStartup {
    std::string ep;           // "CPU" or "DirectML"
    std::uint64_t batch = 0;  // the image batch size the worker computed for itself
};

// What a worker serves with: the in-process CLIP engine in `quillmere --clip-worker`, fakes in
// tests. The six embedding calls read as the provider door's (ml/provider); start is the
// worker's own (it pre-loads ONNX Runtime, may load the text encoder alone, and reports the image
// batch size for the ready line). Calls come from the text and the image thread at once. Any of
// them may throw: a throw answers that one request with an error.
class ClipWorkerEngine {
public:
    virtual ~ClipWorkerEngine() = default;

    // Brings the model into service, once, before the ready line.
    virtual Result<ClipWorkerStartup> start() const = 0;

    virtual Result<ClipVector> embed_text(std::string_view text) const = 0;
    virtual Result<std::vector<ClipVector>> embed_texts(std::span<const std::string> texts) const = 0;
    virtual Result<ClipVector> embed_image(std::span<const std::uint8_t> encoded) const = 0;
    virtual Result<std::vector<ClipVector>> embed_images(std::span<const std::vector<std::uint8_t>> encoded) const = 0;
    virtual Result<ClipVector> embed_image_rgb(std::span<const std::uint8_t> rgb) const = 0;
    virtual Result<std::vector<ClipVector>> embed_images_rgb(std::span<const std::vector<std::uint8_t>> rgb) const = 0;
};

// One request: Base64 payloads decoded ("base64 解码失败: {}"), the engine called, and the
// answer checked: exactly one vector per input, each 512 finite values, else an error, so
// vectors never shift onto the wrong inputs and no line carries a NaN.
Result<std::vector<ClipVector>> handle_clip_request(const ClipWorkerEngine& engine, const ReqKind& body);

// A whole worker life over `in` (request lines) and `out` (ready and response lines).
void serve_clip_worker(const ClipWorkerEngine& engine, platform::UniqueFd in, platform::UniqueFd out);

// Set to "1" in a worker's environment by the pool when it starts one again after an idle stop:
// the worker loads the text encoder alone (the image encoder on the first image request), and its
// ready line names no provider yet.
inline constexpr const char* kClipTextFirstEnv = "QUILLMERE_CLIP_TEXT_FIRST";

// The process entry of `quillmere --clip-worker DIR`: marks this process as a CLIP child (in
// process only), readies it as a worker child (core/worker_stdio), serves with the in-process
// engine of DIR. Always succeeds.
Result<void> run_clip_worker(std::string_view model_dir);

}  // namespace qm::ml
