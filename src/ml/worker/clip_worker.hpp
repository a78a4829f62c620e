// clip_worker: the `--clip-worker` process. It loads the CLIP engine in its own process,
// writes the ready line, then answers request lines from its standard input with one
// response line each: text kinds on the thread "clip-worker-txt", image kinds on
// "clip-worker-img", so a text query never waits behind an image batch. Unreadable lines are
// answered with id 0. Only protocol lines reach the real standard output; anything a library
// prints goes to standard error. The worker ends when its input ends, after answering what
// it had queued.
#pragma once

#include <cstdint>
#include <functional>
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

// What a worker serves with; run_clip_worker binds the in-process CLIP engine, tests bind fakes.
// Any of them may throw: a throw answers that one request with an error.
struct ClipWorkerEngine {
    std::function<Result<ClipWorkerStartup>()> start;
    std::function<Result<ClipVector>(const std::string&)> embed_text;
    std::function<Result<std::vector<ClipVector>>(std::span<const std::string>)> embed_texts;
    std::function<Result<ClipVector>(std::span<const std::uint8_t>)> embed_image;
    std::function<Result<std::vector<ClipVector>>(std::span<const std::vector<std::uint8_t>>)> embed_images;
    std::function<Result<ClipVector>(std::span<const std::uint8_t>)> embed_image_rgb;
    std::function<Result<std::vector<ClipVector>>(std::span<const std::vector<std::uint8_t>>)> embed_images_rgb;
};

// One request: Base64 payloads decoded ("base64 解码失败: {}"), the engine called, and the
// answer checked: exactly one vector per input, each 512 finite values, else an error, so
// vectors never shift onto the wrong inputs and no line carries a NaN.
Result<std::vector<ClipVector>> handle_clip_request(const ClipWorkerEngine& engine, const ReqKind& body);

// A whole worker life over `in` (request lines) and `out` (ready and response lines).
void serve_clip_worker(const ClipWorkerEngine& engine, platform::UniqueFd in, platform::UniqueFd out);

// Keeps fd 1 for protocol lines only: returns a private copy of the real standard output and
// points fd 1 at standard error, so libraries that print never break a line.
Result<platform::UniqueFd> reserve_stdout_for_protocol();

// Set to "1" in a worker's environment by the pool when it starts one again after an idle stop:
// the worker loads the text encoder alone (the image encoder on the first image request), and its
// ready line names no provider yet.
inline constexpr const char* kClipTextFirstEnv = "QUILLMERE_CLIP_TEXT_FIRST";

// The process entry of `quillmere --clip-worker DIR`: marks this process as a CLIP child (in
// process only), ignores SIGPIPE, serves with the in-process engine of DIR. Always succeeds.
Result<void> run_clip_worker(std::string_view model_dir);

}  // namespace qm::ml
