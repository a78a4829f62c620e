/*
 * Serves embedding calls by sending each one to the installed worker client and checking the
 * vectors that come back. Each embed method stamps the last use, makes sure a worker runs for the
 * remembered model folder, sends its request, and returns an error if the reply has the wrong
 * shape. load hands the folder to the shared lifecycle state; until that state has one,
 * ensure_loaded fails as not ready and no request is sent. Idle shutdown reads the same state.
 */
#include "ml/worker/clip_worker_provider.hpp"

#include <cmath>

#include "core/log/logger.hpp"
#include "ml/clip_state_seams.hpp"
#include "ml/engine/clip_lifecycle.hpp"
#include "ml/runtime/clip_worker_client.hpp"
#include "ml/engine/ep_select.hpp"
#include "ml/engine/image_preprocess.hpp"

namespace qm::ml {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLog = kClipLog;

// Process-wide state, built once and never freed.
ClipLifecycle& life() {
    // A leaked object has no destructor run at exit, so threads still at work during shutdown can
    // go on using it.
    static auto* l = new ClipLifecycle;
    return *l;
}

// An error passes through unchanged. Count is compared first, then each vector's length before its
// values; two vectors where three were expected fail with 2 against 3. One bad vector fails the
// whole reply, so callers never get a partial list.
Result<std::vector<Embedding>> checked_worker_reply(Result<std::vector<Embedding>> reply, std::size_t expected) {
    if (!reply) return reply;
    if (reply->size() != expected) return fail("CLIP worker 返回 {} 个向量（预期 {}）", reply->size(), expected);
    for (const auto& v : *reply) {
        if (v.size() != kEmbeddingDim) return fail("CLIP worker 返回的向量长度 {}（预期 {}）", v.size(), kEmbeddingDim);
        // A single NaN or infinity would spoil every dot product later taken with the vector.
        for (float x : v)
            if (!std::isfinite(x)) return fail("CLIP worker 返回的向量含非有限值");
    }
    return reply;
}

// Copies only pointer and length pairs; the blobs own the bytes and must outlive the request.
std::vector<std::span<const std::uint8_t>> spans_of(std::span<const std::vector<std::uint8_t>> blobs) {
    return {blobs.begin(), blobs.end()};
}

class WorkerPoolClip final : public EmbeddingProvider {
public:
    std::string_view name() const override { return "local-ort"; }
    bool is_remote() const override { return false; }
    const ModelInfo& model_info() const override { return kClipModelInfo; }
    std::size_t dim() const override { return kEmbeddingDim; }

    Result<Embedding> embed_text(std::string_view text) const override {
        if (auto ok = common_steps(); !ok) return std::unexpected(ok.error());
        // The client takes a span of std::string, so the view is copied into a local that lives
        // until single returns.
        const std::string t(text);
        return single(ClipRequestKind::text, std::span<const std::string>(&t, 1), {});
    }
    Result<std::vector<Embedding>> embed_texts(std::span<const std::string> texts) const override {
        if (auto ok = common_steps(); !ok) return std::unexpected(ok.error());
        return list(ClipRequestKind::texts, texts, {}, texts.size());
    }
    Result<Embedding> embed_image(std::span<const std::uint8_t> encoded) const override {
        if (auto ok = common_steps(); !ok) return std::unexpected(ok.error());
        // The parameter itself serves as a one-element list, so no image bytes are copied here.
        return single(ClipRequestKind::image, {}, std::span(&encoded, 1));
    }
    Result<std::vector<Embedding>> embed_images(std::span<const std::vector<std::uint8_t>> encoded) const override {
        if (auto ok = common_steps(); !ok) return std::unexpected(ok.error());
        return list(ClipRequestKind::images, {}, spans_of(encoded), encoded.size());
    }
    Result<Embedding> embed_image_rgb(std::span<const std::uint8_t> rgb) const override {
        // Tested before common_steps, so a buffer of the wrong size neither counts as a use nor
        // starts a worker.
        if (rgb.size() != kClipRgbBytes) return fail("图像数据格式异常（预期 {} 字节，实际 {}）", kClipRgbBytes, rgb.size());
        if (auto ok = common_steps(); !ok) return std::unexpected(ok.error());
        return single(ClipRequestKind::image_rgb, {}, std::span(&rgb, 1));
    }
    Result<std::vector<Embedding>> embed_images_rgb(std::span<const std::vector<std::uint8_t>> rgb) const override {
        if (auto ok = common_steps(); !ok) return std::unexpected(ok.error());
        return list(ClipRequestKind::images_rgb, {}, spans_of(rgb), rgb.size());
    }

    std::string execution_provider() const override {
        auto client = installed_clip_worker_client();
        return client ? client->worker_ep() : std::string();
    }

    Result<void> load(const fs::path& model_dir) const override {
        log::info(kLog, "[ClipEngine] worker mode: delegating init to CLIP worker subprocess");
        auto client = installed_clip_worker_client();
        // A missing client takes the same path as a worker that failed to start: logged,
        // remembered and returned.
        auto ready = client ? client->ensure_worker(model_dir) : fail("CLIP worker 未就绪");
        if (!ready) {
            log::error(kLog, "[ClipEngine] CLIP worker init failed: {}", ready.error().message);
            if (!life().remember_load_failure(ready.error().message))
                log::warn(kLog, "[ClipEngine] worker rebuild after idle-shutdown failed (will retry on next use)");
            return std::unexpected(ready.error());
        }
        // Reached only after the worker has answered, so the displayed name is the one the child
        // reported.
        set_main_ep_display_name(ready->ep);
        life().mark_loaded(model_dir);
        log::info(kLog, "[ClipEngine] CLIP worker ready (batch {})", ready->batch);
        return {};
    }

    // A missing folder and a missing client give the same not-ready text. Unlike load, this leaves
    // the lifecycle state alone and returns the client's result as it is.
    Result<void> ensure_loaded() const override {
        const auto dir = model_dir();
        if (!dir) return fail_text(std::string(kClipNotReady));
        auto client = installed_clip_worker_client();
        if (!client) return fail_text(std::string(kClipNotReady));
        return client->get_or_spawn(*dir);
    }

    bool unload_if_idle() const override {
        if (!life().idle_past_limit()) return false;
        auto client = installed_clip_worker_client();
        // The limit is passed again as a callback so that the client can retest it when it is
        // about to shut down; a use stamped since the first test can then keep the worker.
        return client && client->shutdown_if_idle([] { return life().idle_past_limit(); });
    }

    bool ready() const override { return life().ready(); }
    std::optional<fs::path> model_dir() const override { return life().model_dir(); }
    std::optional<std::string> init_error() const override { return life().init_error(); }
    void set_init_error(std::string text) const override {
        log::error(kLog, "[ClipEngine] Init error (external): {}", text);
        life().set_init_error(std::move(text));
    }

private:
    Result<void> common_steps() const {
        // Stamped before the worker is sought, so an idle check that runs during a slow start sees
        // a recent use.
        life().stamp_use();
        return ensure_loaded();
    }

    static Result<std::vector<Embedding>> list(ClipRequestKind kind, std::span<const std::string> texts,
                                               std::span<const std::span<const std::uint8_t>> blobs,
                                               std::size_t expected) {
        // Looked up again after ensure_loaded, because reset_worker_pool_clip may have removed the
        // client in between.
        auto client = installed_clip_worker_client();
        if (!client) return fail_text(std::string(kClipNotReady));
        return checked_worker_reply(client->request(kind, texts, blobs), expected);
    }

    // The reply's last vector.
    static Result<Embedding> single(ClipRequestKind kind, std::span<const std::string> texts,
                                    std::span<const std::span<const std::uint8_t>> blobs) {
        auto client = installed_clip_worker_client();
        if (!client) return fail_text(std::string(kClipNotReady));
        auto reply = client->request(kind, texts, blobs);
        if (!reply) return std::unexpected(reply.error());
        // Must precede back(), which is undefined on an empty vector.
        if (reply->empty()) return fail("CLIP worker 返回空结果");
        // Wrapping the vector in a list of one reuses the length and finiteness checks. From a
        // reply of two vectors the second is checked and returned, and the first is dropped.
        auto checked = checked_worker_reply(std::vector<Embedding>{std::move(reply->back())}, 1);
        if (!checked) return std::unexpected(checked.error());
        return std::move(checked->front());
    }
};

}  // namespace

const EmbeddingProvider& worker_pool_clip() {
    static const WorkerPoolClip* provider = new WorkerPoolClip;  // never freed, like its state
    return *provider;
}

void reset_worker_pool_clip() {
    // With the client removed, later requests fail as not ready until another is installed.
    life().reset();
    install_clip_worker_client(nullptr);
}

}  // namespace qm::ml
