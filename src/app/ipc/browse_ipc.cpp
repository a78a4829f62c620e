/*
 * Registers the commands that browse, rate and search photos; each lambda reads its arguments,
 * calls a service function and turns the result into an answer. A failed argument read ends the
 * command before the service is reached. The date commands go in through add_caller_waits, so a
 * caller that awaits one may run it on its own thread, while ratings, colours and pasted images
 * always go to the blocking executor.
 */
#include "app/ipc/browse_ipc.hpp"

#include "app/ipc/ipc_answer.hpp"
#include "db/sql/library_database.hpp"
#include "records/json_codec.hpp"
#include "service/browse/color_search.hpp"
#include "service/browse/date_search.hpp"
#include "service/browse/pasted_image.hpp"
#include "service/browse/ratings.hpp"
#include "service/search/search_counters.hpp"
#include "service/search/search_pages.hpp"

namespace qm::app {

namespace {

// Success has no value to carry, so it answers JSON null; an error passes on unchanged.
IpcResult answer_null(const Result<void>& r) {
    if (!r) return std::unexpected(r.error());
    return nlohmann::json(nullptr);
}

// Leaves `var` holding a Result, so the value is read as `*var`, and returns from the enclosing
// handler on failure. It needs a CallContext named `call` in scope, and as two statements it can't
// be the body of an unbraced if.
#define QM_READ(var, type, key)                  \
    auto var = call.arg<type>(key);              \
    if (!var) return std::unexpected(var.error())

void register_dates(Dispatcher& d) {
    d.add_caller_waits("search_by_date", [](const CallContext& call) -> IpcResult {
        QM_READ(year, std::string, "year");
        QM_READ(month, std::optional<std::string>, "month");
        QM_READ(day, std::optional<std::string>, "day");
        QM_READ(limit, std::optional<std::uint64_t>, "limit");
        QM_READ(offset, std::optional<std::uint64_t>, "offset");
        QM_READ(page_size, std::optional<std::uint64_t>, "pageSize");
        // Filled by position: month and day share a type, as do limit, offset and page_size, so a
        // swapped pair would still compile.
        const service::DateSearchRequest request{*year, *month, *day, *limit, *offset, *page_size};
        return answer(service::search_by_date(db::read_db(), request, service::search_page_cache()));
    });
    d.add_caller_waits("get_timeline", [](const CallContext&) -> IpcResult {
        auto counts = service::timeline(db::read_db());
        if (!counts) return std::unexpected(counts.error());
        return json::Text(*counts);
    });
    d.add_caller_waits("get_photo_dates", [](const CallContext&) -> IpcResult {
        return answer(service::photo_dates(db::read_db()));
    });
}

void register_ratings(Dispatcher& d) {
    d.add_off_thread("set_photo_rating", [](const CallContext& call) -> IpcResult {
        QM_READ(path, std::string, "path");
        QM_READ(rating, std::uint32_t, "rating");
        return answer_null(named_refusal("path", call.command(), service::set_photo_rating(db::read_db(), *path, *rating)));
    });
    d.add_off_thread("batch_set_rating", [](const CallContext& call) -> IpcResult {
        QM_READ(paths, nlohmann::json, "paths");
        // Read as a raw tree first, a null `paths` gets this far and is judged by the record
        // reader, where a typed read would report a missing key.
        auto list = json::from_value<std::vector<std::string>>(*paths);
        if (!list) return invalid_arg("paths", call.command(), list.error().message);
        QM_READ(rating, std::uint32_t, "rating");
        return answer_null(named_refusal("paths", call.command(), service::batch_set_photo_rating(db::read_db(), *list, *rating)));
    });
}

void register_colours(Dispatcher& d) {
    d.add_off_thread("search_by_color", [](const CallContext& call) -> IpcResult {
        // Reading as uint8_t bounds a channel to 0..255: 256 is refused as out of range before any
        // search starts.
        QM_READ(r, std::uint8_t, "r");
        QM_READ(g, std::uint8_t, "g");
        QM_READ(b, std::uint8_t, "b");
        QM_READ(limit, std::optional<std::uint64_t>, "limit");
        return answer(service::search_by_color(db::read_db(), {*r, *g, *b}, *limit));
    });
    d.add_off_thread("backfill_colors", [](const CallContext& call) -> IpcResult {
        QM_READ(batch_size, std::optional<std::uint64_t>, "batchSize");
        return answer(service::backfill_colors_batch(db::read_db(), *batch_size));
    });
}

void register_pasted(Dispatcher& d, const ml::EmbeddingProvider& embeddings) {
    d.add_off_thread("search_similar_from_base64", [&embeddings](const CallContext& call) -> IpcResult {
        QM_READ(data, std::string, "data");
        QM_READ(top_k, std::optional<std::uint64_t>, "topK");
        QM_READ(page_size, std::optional<std::uint64_t>, "pageSize");
        return answer(
            service::similar_from_base64(service::shared_similar_deps(embeddings), *data, *top_k, *page_size));
    });
    d.add_off_thread("debug_path_match", [](const CallContext& call) -> IpcResult {
        QM_READ(path, std::string, "imagePath");
        // The temporary from current_store_or_null lives until this statement ends, so the raw
        // pointer must not be used after it.
        auto line = service::debug_path_match(service::current_store_or_null().get(), *path);
        if (!line) return std::unexpected(line.error());
        return nlohmann::json(*line);
    });
}

#undef QM_READ

}  // namespace

void register_browse_commands(Dispatcher& d, const ml::EmbeddingProvider& embeddings) {
    register_dates(d);
    register_ratings(d);
    register_colours(d);
    register_pasted(d, embeddings);
}

}  // namespace qm::app
