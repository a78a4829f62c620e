/*
 * Each of the two commands here reads its arguments, returns the error of the first one that
 * fails, and answers with a result page as JSON. They meet in service::search_page_cache(): the
 * engine is built over it, and search_next_page takes its page from it by search id, without going
 * through the engine.
 */
#include "app/search_ipc.hpp"

#include <memory>

#include "core/clock.hpp"
#include "core/user_activity.hpp"
#include "records/json_codec.hpp"
#include "service/search_pages.hpp"

namespace qm::app {

void register_search_commands(Dispatcher& d, service::QueryEmbedder embed) {
    // The search handler captures this pointer by value, so the engine lives as long as the
    // handler does.
    auto engine = std::make_shared<service::SemanticSearch>(db::VectorDb::shared(), std::move(embed),
                                                            service::search_page_cache(), core::system_clock());
    engine->set_on_request([] { core::user_activity().record(); });
    d.add("search", [engine](const CallContext& call) -> IpcResult {
        auto keyword = call.arg<std::string>("keyword");
        if (!keyword) return std::unexpected(keyword.error());
        auto top_k = call.arg<std::uint64_t>("topK");
        if (!top_k) return std::unexpected(top_k.error());
        // Two layers: the outer result carries a read error, while the inner optional goes on to
        // the engine as it is.
        auto offset = call.arg<std::optional<std::uint64_t>>("offset");
        if (!offset) return std::unexpected(offset.error());
        auto page_size = call.arg<std::optional<std::uint64_t>>("pageSize");
        if (!page_size) return std::unexpected(page_size.error());
        auto page = engine->search({std::move(*keyword), *top_k, *offset, *page_size});
        if (!page) return std::unexpected(page.error());
        return json::to_value(*page);
    });
    d.add("search_next_page", [](const CallContext& call) -> IpcResult {
        auto id = call.arg<std::uint64_t>("searchId");
        if (!id) return std::unexpected(id.error());
        auto page_index = call.arg<std::uint64_t>("page");
        if (!page_index) return std::unexpected(page_index.error());
        auto page = service::search_page_cache().page(*id, *page_index);
        if (!page) return std::unexpected(page.error());
        return json::to_value(*page);
    });
}

}  // namespace qm::app
