#include "app/ipc/library_sync_ipc.hpp"

#include <memory>
#include <utility>

#include "core/ui_events.hpp"
#include "db/album_rows.hpp"
#include "db/favourite_rows.hpp"
#include "db/rotation_rows.hpp"
#include "db/tag_rows.hpp"
#include "records/bridge_store_records.hpp"
#include "service/library/photo_moves.hpp"

namespace qm::app {
namespace {

constexpr std::string_view kDbNotOpen = "relational_db 未初始化";

struct Deps {
    LibraryDbSource db;
    SyncEventSink emit;

    Result<db::LibraryDatabase*> open_db() const {
        db::LibraryDatabase* d = db();
        if (d == nullptr) return fail_text(std::string(kDbNotOpen));
        return d;
    }
};

void register_tags(Dispatcher& d, const std::shared_ptr<const Deps>& deps) {
    d.add("sync_get_tags", [deps](const CallContext&) -> IpcResult {
        auto db = deps->open_db();
        if (!db) return std::unexpected(db.error());
        auto rows = db::get_tag_rows(**db);
        if (!rows) return std::unexpected(rows.error());
        return json::to_value(TagsData{db::group_tag_rows(std::move(*rows))});
    });
    d.add("sync_set_tags", [deps](const CallContext& call) -> IpcResult {
        auto data = call.arg<nlohmann::json>("data");
        if (!data) return std::unexpected(data.error());
        auto tags = tags_data_from_value(*data);
        if (!tags) return std::unexpected(tags.error());
        // The AI tags among them that the UI accepted from a tagging run, in the same form.
        auto automatic = call.arg<std::optional<nlohmann::json>>("auto");
        if (!automatic) return std::unexpected(automatic.error());
        TagsData accepted;
        if (*automatic) {
            auto read = tags_data_from_value(**automatic);
            if (!read) return std::unexpected(read.error());
            accepted = std::move(*read);
        }
        auto db = deps->open_db();
        if (!db) return std::unexpected(db.error());
        service::forward_moved_paths(**db, *tags);
        service::forward_moved_paths(**db, accepted);
        const auto by_name = db::invert_tag_map(tags->tags);
        if (auto r = db::replace_tags(**db, by_name, db::invert_tag_map(accepted.tags)); !r)
            return std::unexpected(r.error());
        deps->emit("bridge:sync-changed:tags", json::to_value(*tags));
        return nlohmann::json();
    });
    d.add("sync_get_classification_tags", [deps](const CallContext&) -> IpcResult {
        auto db = deps->open_db();
        if (!db) return std::unexpected(db.error());
        auto names = db::get_auto_tag_names(**db);
        if (!names) return std::unexpected(names.error());
        return nlohmann::json(*names);
    });
}

void register_favorites(Dispatcher& d, const std::shared_ptr<const Deps>& deps) {
    d.add("sync_get_favorites", [deps](const CallContext&) -> IpcResult {
        auto db = deps->open_db();
        if (!db) return std::unexpected(db.error());
        auto paths = db::get_favorites(**db);
        if (!paths) return std::unexpected(paths.error());
        return json::to_value(FavoritesData{std::move(*paths)});
    });
    d.add("sync_set_favorites", [deps](const CallContext& call) -> IpcResult {
        auto data = call.arg<nlohmann::json>("data");
        if (!data) return std::unexpected(data.error());
        auto favorites = favorites_data_from_value(*data);
        if (!favorites) return std::unexpected(favorites.error());
        auto db = deps->open_db();
        if (!db) return std::unexpected(db.error());
        service::forward_moved_paths(**db, *favorites);
        if (auto r = db::replace_favorites(**db, favorites->favorites); !r) return std::unexpected(r.error());
        deps->emit("bridge:sync-changed:favorites", json::to_value(*favorites));
        return nlohmann::json();
    });
}

void register_rotations(Dispatcher& d, const std::shared_ptr<const Deps>& deps) {
    d.add("sync_get_rotations", [deps](const CallContext&) -> IpcResult {
        auto db = deps->open_db();
        if (!db) return std::unexpected(db.error());
        auto rotations = db::get_rotations(**db);
        if (!rotations) return std::unexpected(rotations.error());
        return json::to_value(RotationsData{std::move(*rotations)});
    });
    d.add("sync_set_rotations", [deps](const CallContext& call) -> IpcResult {
        auto data = call.arg<nlohmann::json>("data");
        if (!data) return std::unexpected(data.error());
        auto rotations = rotations_data_from_value(*data);
        if (!rotations) return std::unexpected(rotations.error());
        auto db = deps->open_db();
        if (!db) return std::unexpected(db.error());
        service::forward_moved_paths(**db, *rotations);
        if (auto r = db::replace_rotations(**db, rotations->rotations); !r) return std::unexpected(r.error());
        deps->emit("bridge:sync-changed:rotations", json::to_value(*rotations));
        return nlohmann::json();
    });
}

void register_albums(Dispatcher& d, const std::shared_ptr<const Deps>& deps) {
    d.add("sync_get_albums", [deps](const CallContext&) -> IpcResult {
        auto db = deps->open_db();
        if (!db) return std::unexpected(db.error());
        auto albums = db::get_albums(**db);
        if (!albums) return std::unexpected(albums.error());
        return json::to_value(AlbumsData{std::move(*albums)});
    });
    d.add("sync_set_albums", [deps](const CallContext& call) -> IpcResult {
        auto data = call.arg<nlohmann::json>("data");
        if (!data) return std::unexpected(data.error());
        auto albums = albums_data_from_value(*data);
        if (!albums) return std::unexpected(albums.error());
        auto db = deps->open_db();
        if (!db) return std::unexpected(db.error());
        service::forward_moved_paths(**db, *albums);
        if (auto r = db::replace_albums(**db, albums->albums); !r) return std::unexpected(r.error());
        // Listeners get what the UI sent, members the record does not know included.
        deps->emit("bridge:sync-changed:albums", *data);
        return nlohmann::json();
    });
}

}  // namespace

void register_library_sync_commands(Dispatcher& dispatcher, LibraryDbSource db, SyncEventSink emit) {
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
