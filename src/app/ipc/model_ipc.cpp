/*
 * Exposes model loading, the CLIP download with its progress, the batch size and the similar-image
 * search. download_model keeps its worker busy inside the service and reports through an optional
 * channel, while cancel_download is a separate, short command that asks the service to stop. The
 * download and the similar-image search both depend on the embedding provider passed at
 * registration.
 */
#include "app/ipc/model_ipc.hpp"

#include "service/library/scope/asset_scope.hpp"
#include "bridge/throttled_channel.hpp"
#include "records/json_codec.hpp"
#include "service/models/ml_service.hpp"
#include "service/models/ml_settings.hpp"
#include "service/models/model_download.hpp"
#include "service/search/similar_search.hpp"

namespace qm::app {

// The handlers capture `embeddings` by reference, not by copy, so a temporary must not be passed
// here.
void register_model_commands(Dispatcher& d, const ml::EmbeddingProvider& embeddings) {
    d.add_off_thread("load_models", [](const CallContext&) -> IpcResult {
        return json::written(service::load_existing_models());
    });
    d.add_off_thread("download_model", [&embeddings](const CallContext& call) -> IpcResult {
        auto force = call.arg<std::optional<bool>>("force");
        if (!force) return std::unexpected(force.error());
        // The key is tested before it is read. Without onProgress the channel stays empty, and the
        // download runs the same way but reports nothing until its final result.
        const auto channel = call.args().contains("onProgress")
                                 ? bridge::ThrottledChannel::from_arg(call.args()["onProgress"])
                                 : std::nullopt;
        // Byte counts are throttled; a file's last message (complete or stopped) always arrives.
        auto result = service::download_models(force->value_or(false), [&channel](const ModelFileProgress& p) {
            if (!channel) return;
            // With a total of 100, a message at 40 bytes is throttled and one at 100 is sent
            // directly. The test for a total above 0 matters: with a total of 0, any byte count
            // would satisfy the comparison and each message would pass as the last. A missing
            // `cancelled` counts as false.
            const bool last = p.cancelled.value_or(false) || (p.total > 0 && p.downloaded >= p.total);
            (void)(last ? channel->send(json::written(p)) : channel->send_throttled(json::written(p)));
        }, embeddings);
        if (!result) return std::unexpected(result.error());
        return json::written(*result);
    });
    d.add("get_embed_batch", [](const CallContext&) -> IpcResult {
        const auto size = service::embed_batch();
        // Without a size the answer is null rather than 0, so the page can tell "none" from a
        // number.
        return size ? nlohmann::json(*size) : nlohmann::json(nullptr);
    });
    d.add("cancel_download", [](const CallContext&) -> IpcResult {
        service::cancel_download();
        // The answer is true in any case; it does not tell whether a download was running.
        return nlohmann::json(true);
    });
    d.add_off_thread("search_similar_images", [&embeddings](const CallContext& call) -> IpcResult {
        auto path = call.arg<std::string>("imagePath");
        if (!path) return std::unexpected(path.error());
        auto top_k = call.arg<std::optional<std::uint64_t>>("topK");
        if (!top_k) return std::unexpected(top_k.error());
        auto page_size = call.arg<std::optional<std::uint64_t>>("pageSize");
        if (!page_size) return std::unexpected(page_size.error());
        service::SimilarSearchDeps deps = service::shared_similar_deps(embeddings);
        // Adapts the scope's check to the form the search expects: the string becomes a path, a
        // refusal keeps its error, and whatever a passed check returns is dropped.
        deps.file_scope = [](const std::string& p) -> Result<void> {
            auto inside = service::asset_scope().check(std::filesystem::path(p));
            if (!inside) return std::unexpected(inside.error());
            return {};
        };
        // topK and pageSize go on as optionals, so the values for omitted ones are chosen by the
        // service, not here.
        auto page = service::similar_images_page(deps, *path, *top_k, *page_size);
        if (!page) return std::unexpected(page.error());
        return json::written(*page);
    });
}

}  // namespace qm::app
