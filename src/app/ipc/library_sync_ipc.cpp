/*
 * Gives the UI getters and setters for tags, favourites, rotations and albums, each working on a
 * whole set. The handlers share one immutable Deps, through which they obtain the database and
 * announce changes. A setter parses its payload, saves the set through the service, emits the
 * change event only if the save succeeded, and then answers null; a failed step returns its error
 * and emits nothing. Because the database is asked for at each call, the commands can be
 * registered before the library is open.
 */
#include "app/ipc/library_sync_ipc.hpp"

#include <memory>
#include <utility>

#include "core/ui_events.hpp"
#include "records/bridge_store_records.hpp"
#include "service/library/library_sync.hpp"

namespace qm::app {
namespace {

// Held as shared_ptr<const Deps> and copied into each handler's capture, so it lives until the
// last handler is gone. `db` is a function rather than a pointer because its result can be null at
// registration and set later; a handler must call it anew and not keep what it returned.
struct Deps {
    LibraryDbSource db;
    SyncEventSink emit;
};

// `data` read as its record: an unreadable payload is refused before the database is asked.
template <class Record>
Result<Record> read_record(const CallContext& call, std::string_view key, Result<Record> (*from_value)(const nlohmann::json&)) {
    auto data = call.arg<nlohmann::json>(key);
    if (!data) return std::unexpected(data.error());
    // The reader's error is returned as it is, without the key or the command name added. Record
    // is deduced from the function pointer: &tags_data_from_value makes this a Result<TagsData>.
    return from_value(*data);
}

// The common ending of the four record getters: the service's error passes through, and a record
// is converted to the JSON form that the matching change event also uses, except for albums.
template <class Record>
IpcResult record_answer(Result<Record> r) {
    if (!r) return std::unexpected(r.error());
    return json::to_value(*r);
}

// Answers null once the set is stored, after the listeners heard of the record as stored.
template <class Record>
IpcResult announced(const Deps& deps, std::string_view event, Result<Record> stored) {
    // This return has to come before the emit; otherwise listeners could hear of a set that was
    // not stored.
    if (!stored) return std::unexpected(stored.error());
    deps.emit(event, json::to_value(*stored));
    // A default-constructed json value is null. The event has already been emitted at this point,
    // so listeners are told before the caller gets its answer.
    return nlohmann::json();
}

void register_tags(Dispatcher& d, const std::shared_ptr<const Deps>& deps) {
    d.add("sync_get_tags", [deps](const CallContext&) { return record_answer(service::synced_tags(deps->db())); });
    d.add("sync_set_tags", [deps](const CallContext& call) -> IpcResult {
        auto tags = read_record(call, "data", &tags_data_from_value);
        if (!tags) return std::unexpected(tags.error());
        // The AI tags among them that the UI accepted from a tagging run, in the same form.
        auto automatic = call.arg<std::optional<nlohmann::json>>("auto");
        if (!automatic) return std::unexpected(automatic.error());
        // Stays default-constructed when no `auto` argument is given, so the save takes the same
        // two records either way.
        TagsData accepted;
        // Two wrappers have to be opened: the first star takes the optional out of the Result, the
        // second takes the JSON out of the optional. Parsing it before the save means that a bad
        // `auto` leaves the stored tags as they were.
        if (*automatic) {
            auto read = tags_data_from_value(**automatic);
            if (!read) return std::unexpected(read.error());
            accepted = std::move(*read);
        }
        return announced(*deps, "bridge:sync-changed:tags",
                         service::save_synced_tags(deps->db(), std::move(*tags), std::move(accepted)));
    });
    // Answers a bare list of names rather than a tags record, and has no setter or event of its
    // own.
    d.add("sync_get_classification_tags", [deps](const CallContext&) -> IpcResult {
        auto names = service::automatic_tag_names(deps->db());
        if (!names) return std::unexpected(names.error());
        return nlohmann::json(*names);
    });
}

void register_favorites(Dispatcher& d, const std::shared_ptr<const Deps>& deps) {
    d.add("sync_get_favorites",
          [deps](const CallContext&) { return record_answer(service::synced_favorites(deps->db())); });
    d.add("sync_set_favorites", [deps](const CallContext& call) -> IpcResult {
        auto favorites = read_record(call, "data", &favorites_data_from_value);
        if (!favorites) return std::unexpected(favorites.error());
        // The parsed record is moved into the save, so the event must be built from what the save
        // returns; `favorites` may not be read again after this call. The rotations setter below
        // works the same way.
        return announced(*deps, "bridge:sync-changed:favorites",
                         service::save_synced_favorites(deps->db(), std::move(*favorites)));
    });
}

void register_rotations(Dispatcher& d, const std::shared_ptr<const Deps>& deps) {
    d.add("sync_get_rotations",
          [deps](const CallContext&) { return record_answer(service::synced_rotations(deps->db())); });
    d.add("sync_set_rotations", [deps](const CallContext& call) -> IpcResult {
        auto rotations = read_record(call, "data", &rotations_data_from_value);
        if (!rotations) return std::unexpected(rotations.error());
        return announced(*deps, "bridge:sync-changed:rotations",
                         service::save_synced_rotations(deps->db(), std::move(*rotations)));
    });
}

void register_albums(Dispatcher& d, const std::shared_ptr<const Deps>& deps) {
    d.add("sync_get_albums", [deps](const CallContext&) { return record_answer(service::synced_albums(deps->db())); });
    d.add("sync_set_albums", [deps](const CallContext& call) -> IpcResult {
        // Reads the argument itself instead of calling read_record, which would return only the
        // parsed record; the raw value is needed again for the event.
        auto data = call.arg<nlohmann::json>("data");
        if (!data) return std::unexpected(data.error());
        auto albums = albums_data_from_value(*data);
        if (!albums) return std::unexpected(albums.error());
        // Only success or failure of the save counts here: unlike the other setters, this one does
        // not use the stored record for the event.
        auto stored = service::save_synced_albums(deps->db(), std::move(*albums));
        if (!stored) return std::unexpected(stored.error());
        // Listeners get what the UI sent, members the record does not know included.
        deps->emit("bridge:sync-changed:albums", *data);
        return nlohmann::json();
    });
}

}  // namespace

void register_library_sync_commands(Dispatcher& dispatcher, LibraryDbSource db, SyncEventSink emit) {
    // An empty std::function tests false, so each omitted argument falls back to its own default.
    // A caller can replace the database source and keep the real event stream, or the other way
    // round.
    auto deps = std::make_shared<const Deps>(
        Deps{db ? std::move(db) : LibraryDbSource(db::read_db),
             // Until the bridge's synced stores carry these sets, the events go straight to the UI.
             emit ? std::move(emit) : SyncEventSink([](std::string_view name, const nlohmann::json& payload) {
                 ui_events::emit(name, payload);
             })});
    register_tags(dispatcher, deps);
    register_favorites(dispatcher, deps);
    register_rotations(dispatcher, deps);
    register_albums(dispatcher, deps);
}

}  // namespace qm::app
