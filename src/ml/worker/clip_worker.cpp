#include "ml/worker/clip_worker.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>

#include "core/overloaded.hpp"
#include "core/shared_state.hpp"
#include "core/worker_stdio.hpp"
#include "ml/engine/clip_engine.hpp"
#include "ml/engine/embed_batch.hpp"
#include "ml/runtime/ort_runtime.hpp"
#include "platform/thread_priority.hpp"

namespace qm::ml {
namespace {

// The shared standard output: one whole line (text + line feed) at a time.
class LineOutput {
public:
    explicit LineOutput(platform::UniqueFd fd) : fd_(std::move(fd)) {}
    // Errors are dropped: a parent that stopped reading must not stop the worker.
    void write_line(std::string text) {
        std::lock_guard lock(mu_);
        (void)core::write_protocol_line(fd_.get(), std::move(text));
    }

private:
    std::mutex mu_;
    platform::UniqueFd fd_;
};

// Unbounded FIFO for one inference thread.
template <class Item>
class WorkQueue {
public:
    void push(Item item) {
        {
            std::lock_guard lock(mu_);
            items_.push_back(std::move(item));
        }
        cv_.notify_one();
    }
    void close() {
        {
            std::lock_guard lock(mu_);
            closed_ = true;
        }
        cv_.notify_all();
    }
    // Waits without limit; nullopt once closed and empty.
    std::optional<Item> pop() {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return closed_ || !items_.empty(); });
        if (items_.empty()) return std::nullopt;
        Item item = std::move(items_.front());
        items_.pop_front();
        return item;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Item> items_;
    bool closed_ = false;
};

// The text thread gets decoded requests; the image thread gets whole lines and decodes them
// itself, so the reading thread (at the worker's own priority, which a search's text waits
// on) never spends milliseconds parsing an image batch's megabytes of Base64.
using TextQueue = WorkQueue<ClipRequest>;
using ImageQueue = WorkQueue<std::string>;

void write_clip_response(LineOutput& out, std::uint64_t id, Result<std::vector<ClipVector>> result) {
    ClipResponse r;
    r.id = id;
    r.ok = result.has_value();
    if (result) r.vecs = std::move(*result);
    else r.error = std::move(result.error().message);
    out.write_line(encode_clip_response(r));
}

// A line that is not a request is answered with id 0: its own id cannot be trusted.
void answer_unreadable(LineOutput& out, const Error& error) {
    write_clip_response(out, 0, fail("CLIP 请求解析失败: {}", error.message));
}

// A throwing engine call answers its own request with an error; the thread goes on.
void serve_request(const ClipWorkerEngine& engine, const ClipRequest& request, LineOutput& out) {
    Result<std::vector<ClipVector>> result;
    try {
        result = handle_clip_request(engine, request.body);
    } catch (...) {
        result = fail("CLIP 推理异常: {}", exception_text(std::current_exception()));
    }
    write_clip_response(out, request.id, std::move(result));
}

// Bodies of "clip-worker-txt" and "clip-worker-img": one request at a time, in arrival order.
void serve_texts(const ClipWorkerEngine& engine, TextQueue& queue, LineOutput& out) {
    while (auto request = queue.pop()) serve_request(engine, *request, out);
}

void serve_image_lines(const ClipWorkerEngine& engine, ImageQueue& queue, LineOutput& out) {
    while (auto line = queue.pop()) {
        auto request = decode_clip_request(*line);
        line->clear();
        line->shrink_to_fit();
        if (!request) answer_unreadable(out, request.error());
        else serve_request(engine, *request, out);
    }
}

Result<std::vector<ClipVector>> single(Result<ClipVector> v) {
    if (!v) return std::unexpected(v.error());
    std::vector<ClipVector> out;
    out.push_back(std::move(*v));
    return out;
}

Result<void> check_vectors(const std::vector<ClipVector>& vecs, std::size_t expected) {
    if (vecs.size() != expected) return fail("CLIP 推理结果数量异常（预期 {}，实际 {}）", expected, vecs.size());
    for (const auto& v : vecs) {
        if (v.size() != kClipEmbeddingDim) return fail("CLIP 推理结果维度异常（预期 {}，实际 {}）", kClipEmbeddingDim, v.size());
        for (float x : v) {
            if (!std::isfinite(x)) return fail("CLIP 推理结果含非有限值");
        }
    }
    return {};
}

Result<std::vector<ClipVector>> call_engine(const ClipWorkerEngine& e, const ReqKind& body) {
    return std::visit(
        core::Overloaded{
            [&](const TextRequest& r) { return single(e.embed_text(r.text)); },
            [&](const TextsRequest& r) { return e.embed_texts(r.texts); },
            [&](const ImageRequest& r) -> Result<std::vector<ClipVector>> {
                auto bytes = decode_base64_payload(r.data);
                if (!bytes) return std::unexpected(bytes.error());
                return single(e.embed_image(*bytes));
            },
            [&](const ImagesRequest& r) -> Result<std::vector<ClipVector>> {
                auto items = decode_base64_items(r.items);
                if (!items) return std::unexpected(items.error());
                return e.embed_images(*items);
            },
            [&](const ImageRgbRequest& r) -> Result<std::vector<ClipVector>> {
                auto bytes = decode_base64_payload(r.data);
                if (!bytes) return std::unexpected(bytes.error());
                return single(e.embed_image_rgb(*bytes));
            },
            [&](const ImagesRgbRequest& r) -> Result<std::vector<ClipVector>> {
                auto items = decode_base64_items(r.items);
                if (!items) return std::unexpected(items.error());
                return e.embed_images_rgb(*items);
            },
        },
        body);
}

void name_thread(const char* name) { ::pthread_setname_np(::pthread_self(), name); }

}  // namespace

Result<std::vector<ClipVector>> handle_clip_request(const ClipWorkerEngine& engine, const ReqKind& body) {
    auto vecs = call_engine(engine, body);
    if (!vecs) return vecs;
    if (auto ok = check_vectors(*vecs, expected_vector_count(body)); !ok) return std::unexpected(ok.error());
    return vecs;
}

void serve_clip_worker(const ClipWorkerEngine& engine, platform::UniqueFd in, platform::UniqueFd out) {
    Result<ClipWorkerStartup> startup = fail_text("CLIP worker 初始化 panic");
    try {
        startup = engine.start();
    } catch (...) {
        startup = fail_text("CLIP worker 初始化 panic");
    }
    ClipReady ready;
    if (startup) {
        ready = ClipReady{true, std::nullopt, startup->ep, startup->batch};
    } else {
        ready = ClipReady{false, startup.error().message, "", 0};
    }
    if (auto w = core::write_protocol_line(out.get(), encode_clip_ready(ready)); !w) return;
    if (!ready.ready) return;

    LineOutput output(std::move(out));
    TextQueue text_queue;
    ImageQueue image_queue;
    std::thread txt([&] {
        name_thread("clip-worker-txt");
        serve_texts(engine, text_queue, output);
    });
    std::thread img([&] {
        name_thread("clip-worker-img");
        // The image requests are the library's indexing: at background priority they leave the
        // cores to the window's requests in the parent (and to the text thread here, which a
        // search waits on and which keeps its priority). A refusal leaves the thread as it was.
        (void)platform::lower_current_thread_priority();
        serve_image_lines(engine, image_queue, output);
    });

    platform::LineReader reader(std::move(in), 1 << 20);  // requests carry megabytes of Base64
    std::string line;
    while (auto text = core::next_request_line(reader, line)) {
        if (const auto is_text = peek_is_text_request(*text); is_text && !*is_text) {
            image_queue.push(std::string(*text));
            continue;
        }
        auto request = decode_clip_request(*text);
        if (!request) {
            answer_unreadable(output, request.error());
        } else if (is_text_kind(request->body)) {
            text_queue.push(std::move(*request));
        } else {
            image_queue.push(std::string(*text));  // an image line in a form of its own, read twice
        }
    }

    image_queue.close();
    text_queue.close();
    img.join();
    txt.join();
}

namespace {

// The worker's engine: the in-process CLIP engine of this (child) process.
class InProcessWorkerEngine final : public ClipWorkerEngine {
public:
    explicit InProcessWorkerEngine(std::filesystem::path model_dir) : dir_(std::move(model_dir)) {}

    Result<ClipWorkerStartup> start() const override {
        if (auto r = pre_init_ort(); !r) return std::unexpected(r.error());
        const char* text_first = std::getenv(kClipTextFirstEnv);
        auto loaded = text_first != nullptr && std::string_view(text_first) == "1" ? load_in_process_text_first(dir_)
                                                                                    : clip_.load(dir_);
        if (!loaded) return std::unexpected(loaded.error());
        return ClipWorkerStartup{clip_.execution_provider(), effective_embed_batch()};
    }
    Result<ClipVector> embed_text(std::string_view text) const override { return clip_.embed_text(text); }
    Result<std::vector<ClipVector>> embed_texts(std::span<const std::string> texts) const override {
        return clip_.embed_texts(texts);
    }
    Result<ClipVector> embed_image(std::span<const std::uint8_t> encoded) const override {
        return clip_.embed_image(encoded);
    }
    Result<std::vector<ClipVector>> embed_images(std::span<const std::vector<std::uint8_t>> encoded) const override {
        return clip_.embed_images(encoded);
    }
    Result<ClipVector> embed_image_rgb(std::span<const std::uint8_t> rgb) const override {
        return clip_.embed_image_rgb(rgb);
    }
    Result<std::vector<ClipVector>> embed_images_rgb(std::span<const std::vector<std::uint8_t>> rgb) const override {
        return clip_.embed_images_rgb(rgb);
    }

private:
    const EmbeddingProvider& clip_ = in_process_clip();
    std::filesystem::path dir_;
};

}  // namespace

Result<void> run_clip_worker(std::string_view model_dir) {
    // Before anything else: every CLIP call in this process runs here, none starts a worker.
    core::clip_child_process().store(true);
    platform::use_main_heap_only();
    platform::keep_freed_heap_pages();
    auto out = core::enter_worker_process();
    if (!out) return {};  // nowhere to write even the ready line
    serve_clip_worker(InProcessWorkerEngine(std::filesystem::path(model_dir)), platform::UniqueFd(STDIN_FILENO),
                      std::move(*out));
    return {};
}

}  // namespace qm::ml
