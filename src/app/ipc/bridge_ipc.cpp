/*
 * Serves the UI's state getters and three database-backed commands. A getter reads its watch at
 * call time, while the others read their arguments, call the service on the library database and
 * pass its error back. Values answered through json::written keep the written form, which differs
 * from the one events carry.
 */
#include "app/ipc/bridge_ipc.hpp"

#include "bridge/watch_catalogue.hpp"
#include "db/sql/library_database.hpp"
#include "records/command_results.hpp"
#include "service/library/photo_display_size.hpp"
#include "service/library/folders/source_status.hpp"

namespace qm::app {
namespace {

// T is deduced from the accessor, so one template covers watches of different state types; the
// handler keeps only the function pointer.
template <class T>
Handler getter(bridge::Watch<T>& (*watch)()) {
    // The getter's form: declared order, 32-bit floats at their shortest (events carry the value form).
    return [watch](const CallContext&) -> IpcResult { return json::written(watch().get()); };
}

// Collects a full report before storing it: an argument error returns early, so a partly read
// report never reaches the database.
IpcResult update_source_status(const CallContext& call) {
    service::SourceReport r;
    auto dir = call.arg<std::string>("dir");
    if (!dir) return std::unexpected(dir.error());
    auto status = call.arg<std::string>("status");
    if (!status) return std::unexpected(status.error());
    auto total = call.arg<std::optional<std::uint64_t>>("total");
    if (!total) return std::unexpected(total.error());
    auto indexed = call.arg<std::optional<std::uint64_t>>("indexed");
    if (!indexed) return std::unexpected(indexed.error());
    auto thumbnails = call.arg<std::optional<std::uint64_t>>("thumbnails");
    // An absent count stays an empty optional and is not turned into 0, so the service can tell
    // "not reported" from "none".
    if (!thumbnails) return std::unexpected(thumbnails.error());
    auto error = call.arg<std::optional<std::string>>("error");
    if (!error) return std::unexpected(error.error());
    auto stopped = call.arg<std::optional<bool>>("stoppedManually");
    if (!stopped) return std::unexpected(stopped.error());
    // Filled by position, so this order must match the fields of SourceReport; swapping two of the
    // counts would still compile. dir, status and error are moved from and must not be read
    // afterwards.
    r = {std::move(*dir), std::move(*status), *total, *indexed, *thumbnails, std::move(*error), *stopped};
    auto stored = named_refusal("dir", call.command(), service::report_source_status(db::read_db(), r));
    if (!stored) return std::unexpected(stored.error());
    return nlohmann::json(nullptr);
}

IpcResult sync_get_sources(const CallContext&) {
    auto sources = service::list_sources(db::read_db());
    if (!sources) return std::unexpected(sources.error());
    return json::written(*sources);
}

IpcResult get_photo_display_size(const CallContext& call) {
    auto path = call.arg<std::string>("path");
    if (!path) return std::unexpected(path.error());
    auto size = service::photo_display_size(db::read_db(), *path);
    if (!size) return std::unexpected(size.error());
    // The service's size is copied into the record type PhotoDisplaySize, which is the type
    // json::written is given.
    return json::written(PhotoDisplaySize{size->width, size->height});
}

}  // namespace

// The names are what callers send, so renaming one here breaks its callers. The getters are built
// from a watch accessor; the last three commands are plain functions.
void register_bridge_commands(Dispatcher& d) {
    d.add("get_index_state", getter(&bridge::index_state_watch));
    d.add("get_model_state", getter(&bridge::model_state_watch));
    d.add("get_power_state", getter(&bridge::power_state_watch));
    d.add("get_backfill_state", getter(&bridge::backfill_state_watch));
    d.add("get_ocr_backfill_state", getter(&bridge::ocr_backfill_state_watch));
    d.add("get_thumbnail_gen_state", getter(&bridge::thumbnail_gen_state_watch));
    d.add("get_auto_categorize_state", getter(&bridge::auto_categorize_state_watch));
    d.add("get_system_load_state", getter(&bridge::system_load_watch));
    d.add("get_memory_pressure", getter(&bridge::memory_pressure_watch));
    d.add("update_source_status", update_source_status);
    d.add("sync_get_sources", sync_get_sources);
    d.add("get_photo_display_size", get_photo_display_size);
}

}  // namespace qm::app
