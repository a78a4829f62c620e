/*
 * Adapts the photo listings that have no ranking, and the filter panel's candidates, to IPC.
 * Handlers parse their arguments, obtain the library database and pass the service's result
 * through answer(). Some wait for the database and get a reference to it; the others hand the
 * service the pointer from db::read_db(), which may be null. Recent photos and photos by tag also
 * receive the shared search page cache, the one search_next_page in search_ipc.cpp reads from.
 */
#include "app/ipc/listing_ipc.hpp"

#include "app/ipc/ipc_answer.hpp"
#include "db/sql/library_database.hpp"
#include "records/json_codec.hpp"
#include "records/query_args.hpp"
#include "service/library/result_files.hpp"
#include "service/search/filter_candidates.hpp"
#include "service/search/search_listings.hpp"
#include "service/search/search_pages.hpp"

namespace qm::app {

namespace {

// The longest a command blocks for the database; after that the wait's error is its answer.
// Handlers that use it must not be registered with plain add, since they can hold their thread
// this long.
constexpr auto kDatabaseWait = std::chrono::seconds(30);

// `sort` / `dir`: absent or null is none; anything but an accepted word is an argument error.
template <class T>
Result<std::optional<T>> read_word(const CallContext& call, std::string_view key,
                                   Result<std::optional<T>> (*from_value)(const json::Value&)) {
    const auto& args = call.args();
    // Arguments that are not an object have no keys, so they are treated like an object without
    // this key, and the word counts as absent.
    const auto it = args.is_object() ? args.find(key) : args.end();
    if (it == args.end()) return std::optional<T>();
    auto word = from_value(*it);
    // The reader knows only the value, so its message is wrapped again to name the argument and
    // the command. A null value also goes through the reader.
    if (!word) return invalid_arg(key, call.command(), word.error().message);
    return word;
}

}  // namespace

void register_listing_commands(Dispatcher& d) {
    d.add_caller_waits("get_recent_photos", [](const CallContext& call) -> IpcResult {
        service::RecentPhotosRequest request;
        auto limit = call.arg<std::optional<std::uint64_t>>("limit");
        if (!limit) return std::unexpected(limit.error());
        auto offset = call.arg<std::optional<std::uint64_t>>("offset");
        if (!offset) return std::unexpected(offset.error());
        auto sort = read_word<SortField>(call, "sort", &sort_field_from_value);
        if (!sort) return std::unexpected(sort.error());
        auto dir = read_word<SortDir>(call, "dir", &sort_dir_from_value);
        if (!dir) return std::unexpected(dir.error());
        auto page_size = call.arg<std::optional<std::uint64_t>>("pageSize");
        if (!page_size) return std::unexpected(page_size.error());
        // Filled by position: limit, offset, sort, dir, page size. The three numbers share one
        // type, so a changed order would compile and mix them up.
        request = {*limit, *offset, *sort, *dir, *page_size};
        // Waiting comes after the arguments are parsed, so a malformed call fails at once instead
        // of after up to 30 seconds.
        auto db = db::wait_read_db(kDatabaseWait);
        if (!db) return std::unexpected(db.error());
        return answer(service::recent_photos(**db, request, service::search_page_cache()));
    });
    d.add_off_thread("get_photos_by_tag", [](const CallContext& call) -> IpcResult {
        auto tag = call.arg<std::string>("tag");
        if (!tag) return std::unexpected(tag.error());
        auto page_size = call.arg<std::optional<std::uint64_t>>("pageSize");
        if (!page_size) return std::unexpected(page_size.error());
        return answer(service::photos_by_tag(db::read_db(), *tag, *page_size, service::search_page_cache(),
                                             service::tagging_data_dir()));
    });
    d.add_off_thread("get_photos_by_paths", [](const CallContext& call) -> IpcResult {
        auto paths = call.arg<nlohmann::json>("paths");
        if (!paths) return std::unexpected(paths.error());
        // Converted in a second step rather than by arg directly, so that a failed conversion is
        // reported through invalid_arg with the converter's own message, under the name "paths".
        auto list = json::from_value<std::vector<std::string>>(*paths);
        if (!list) return invalid_arg("paths", call.command(), list.error().message);
        return answer(service::photos_by_paths(db::read_db(), std::move(*list)));
    });
    d.add_off_thread("get_on_this_day_photos", [](const CallContext&) -> IpcResult {
        return answer(service::on_this_day_photos(db::read_db()));
    });
    d.add_off_thread("get_filter_candidates", [](const CallContext&) -> IpcResult {
        auto db = db::wait_read_db(kDatabaseWait);
        if (!db) return std::unexpected(db.error());
        // The first star opens the Result, the second the pointer inside it; both are valid only
        // after the check above.
        return answer(service::library_filter_candidates(**db));
    });
}

}  // namespace qm::app
