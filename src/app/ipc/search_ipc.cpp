/*
 * Builds the keyword search and the composite search once, at registration, and connects them and
 * the library's counters to IPC. Both engines use the same photo library, embedding provider,
 * clock, page cache and name fallback. A search handler parses its arguments and runs its engine;
 * later pages come from the shared cache by search id, without going through an engine again. Each
 * engine is given its fallback before its command is registered, so no call can meet a
 * half-configured one.
 */
#include "app/ipc/search_ipc.hpp"

#include <memory>

#include "app/ipc/ipc_answer.hpp"
#include "core/clock.hpp"
#include "core/governor/user_activity.hpp"
#include "db/sql/library_database.hpp"
#include "records/json_codec.hpp"
#include "records/query_args.hpp"
#include "service/search/composite_search.hpp"
#include "service/models/ml_service.hpp"
#include "service/search/search_counters.hpp"
#include "service/search/search_pages.hpp"

namespace qm::app {

namespace {

void register_counters(Dispatcher& d) {
    d.add_off_thread("get_photo_total", [](const CallContext&) -> IpcResult {
        auto total = service::photo_total(db::read_db());
        if (!total) return std::unexpected(total.error());
        return nlohmann::json(*total);
    });
    d.add("get_db_count", [](const CallContext&) -> IpcResult {
        // Counts through the current store, which may be null, and has no error branch;
        // get_photo_total asks the library database instead and can fail.
        return nlohmann::json(service::db_count(service::current_store_or_null()));
    });
    d.add("get_inference_info",
          [](const CallContext&) -> IpcResult { return json::written(service::current_inference_info()); });
    d.add_off_thread("dedup_index", [](const CallContext&) -> IpcResult {
        auto removed = service::dedup_index(db::PhotoLibrary::shared());
        if (!removed) return std::unexpected(removed.error());
        return nlohmann::json(*removed);
    });
}

// The paging arguments both searches take.
struct Paging {
    // Only topK is required, so the 0 is a placeholder that read_paging replaces. The other two
    // stay empty when the page omits them, which leaves their defaults to the search.
    std::uint64_t top_k = 0;
    std::optional<std::uint64_t> offset;
    std::optional<std::uint64_t> page_size;
};

// Stops at the first bad argument in the order topK, offset, pageSize, so a call with several
// mistakes reports one of them.
Result<Paging> read_paging(const CallContext& call) {
    auto top_k = call.arg<std::uint64_t>("topK");
    if (!top_k) return std::unexpected(top_k.error());
    auto offset = call.arg<std::optional<std::uint64_t>>("offset");
    if (!offset) return std::unexpected(offset.error());
    auto page_size = call.arg<std::optional<std::uint64_t>>("pageSize");
    if (!page_size) return std::unexpected(page_size.error());
    return Paging{*top_k, *offset, *page_size};
}

}  // namespace

void register_search_commands(Dispatcher& d, const ml::EmbeddingProvider& embeddings) {
    // The handler below captures a copy of this shared_ptr, which keeps the engine alive after
    // this function returns and lets its state carry over from one call to the next.
    auto engine = std::make_shared<service::SemanticSearch>(db::PhotoLibrary::shared(), embeddings,
                                                            service::search_page_cache(), core::system_clock());
    // Lets each keyword search count as user activity for the governor. The hook captures nothing
    // and looks up the shared record when it runs.
    engine->set_on_request([] { core::user_activity().record(); });
    // Until a CLIP model has come up no query vector exists: the photos' names answer instead.
    const service::NameFallback by_name{[] { return service::clip_ready(); }, [] { return db::read_db(); }};
    // The fallback consists of two callables, so whether CLIP is ready is decided when a search
    // asks, not at start-up; a model loaded later is noticed without building the engine again.
    engine->set_name_fallback(by_name);
    d.add_caller_waits("search", [engine](const CallContext& call) -> IpcResult {
        auto keyword = call.arg<std::string>("keyword");
        if (!keyword) return std::unexpected(keyword.error());
        auto paging = read_paging(call);
        if (!paging) return std::unexpected(paging.error());
        // The request is filled by position: keyword, topK, offset, page size. The keyword is
        // moved out, so it cannot be used after this line.
        return answer(engine->search({std::move(*keyword), paging->top_k, paging->offset, paging->page_size}));
    });
    d.add("search_next_page", [](const CallContext& call) -> IpcResult {
        auto id = call.arg<std::uint64_t>("searchId");
        if (!id) return std::unexpected(id.error());
        auto page_index = call.arg<std::uint64_t>("page");
        if (!page_index) return std::unexpected(page_index.error());
        // The id and the page index are not checked here beyond their type; what an unknown id or
        // a page past the end means is decided by the cache.
        return answer(service::search_page_cache().page(*id, *page_index));
    });

    // Database and store are passed as functions because either can be null now and present later;
    // a pointer taken at registration would stay as it was then.
    auto composite = std::make_shared<service::CompositeSearch>(
        db::PhotoLibrary::shared(), [] { return db::read_db(); }, [] { return service::current_store_or_null(); },
        embeddings, service::search_page_cache(), core::system_clock());
    composite->set_name_fallback(by_name);
    d.add_caller_waits("composite_search", [composite](const CallContext& call) -> IpcResult {
        auto raw = call.json_arg("query");
        if (!raw) return std::unexpected(raw.error());
        // json_arg yields a reference to the query inside the call's arguments, which get() opens,
        // so `call` has to outlive its use. The parsed query is a separate value and can be moved
        // into the search.
        auto query = composite_query_from_value(raw->get());
        if (!query) return invalid_arg("query", call.command(), query.error().message);
        auto paging = read_paging(call);
        if (!paging) return std::unexpected(paging.error());
        return answer(composite->search({std::move(*query), paging->top_k, paging->offset, paging->page_size}));
    });
    register_counters(d);
}

}  // namespace qm::app
