/*
 * Adapts album commands to the service layer. A handler reads its arguments one by one and returns
 * the first error before it touches the database or a file, then turns the service's result into
 * JSON. File commands also pass their path through dialog_file_with_extension, which checks the
 * extension first and then asks the asset scope. The scope is shared process state: registration
 * adds the import folder to it, and the export checks photos against it.
 */
#include "app/ipc/album_ipc.hpp"

#include <algorithm>

#include "app/ipc/ipc_answer.hpp"
#include "service/library/scope/asset_scope.hpp"
#include "db/sql/library_database.hpp"
#include "platform/data_dirs.hpp"
#include "records/json_codec.hpp"
#include "service/albums/album_archive.hpp"
#include "service/albums/smart_albums.hpp"

namespace qm::app {

namespace fs = std::filesystem;

namespace {

void register_smart_albums(Dispatcher& d) {
    d.add_off_thread("get_smart_albums", [](const CallContext&) -> IpcResult {
        return answer(service::get_smart_albums(db::read_db()));
    });
    d.add_off_thread("create_smart_album", [](const CallContext& call) -> IpcResult {
        auto name = call.arg<std::string>("name");
        if (!name) return std::unexpected(name.error());
        auto rule = call.arg<std::string>("ruleJson");
        if (!rule) return std::unexpected(rule.error());
        // The Result carries an argument error and the optional inside it an absent icon, which is
        // stored as an empty string.
        auto icon = call.arg<std::optional<std::string>>("icon");
        if (!icon) return std::unexpected(icon.error());
        auto id = service::create_smart_album(db::read_db(), *name, *rule, icon->value_or(""));
        if (!id) return std::unexpected(id.error());
        return nlohmann::json(*id);
    });
    d.add_off_thread("delete_smart_album", [](const CallContext& call) -> IpcResult {
        auto id = call.arg<std::string>("id");
        if (!id) return std::unexpected(id.error());
        if (auto r = service::delete_smart_album(db::read_db(), *id); !r) return std::unexpected(r.error());
        return nlohmann::json();
    });
    d.add_off_thread("get_smart_album_photos", [](const CallContext& call) -> IpcResult {
        auto id = call.arg<std::string>("id");
        if (!id) return std::unexpected(id.error());
        auto offset = call.arg<std::optional<std::uint64_t>>("offset");
        if (!offset) return std::unexpected(offset.error());
        auto limit = call.arg<std::optional<std::uint64_t>>("limit");
        if (!limit) return std::unexpected(limit.error());
        // Absent paging arguments mean the first 120 photos: offset 0 and limit 120. A call with
        // only offset 120 asks for the next 120.
        return answer(
            service::get_smart_album_photos(db::read_db(), *id, offset->value_or(0), limit->value_or(120)));
    });
    d.add_off_thread("preview_smart_album", [](const CallContext& call) -> IpcResult {
        auto rule = call.arg<std::string>("ruleJson");
        if (!rule) return std::unexpected(rule.error());
        auto count = service::preview_smart_album(db::read_db(), *rule);
        if (!count) return std::unexpected(count.error());
        return nlohmann::json(*count);
    });
}

void register_album_files(Dispatcher& d) {
    d.add_off_thread("export_album_zip", [](const CallContext& call) -> IpcResult {
        auto path = call.arg<std::string>("path");
        if (!path) return std::unexpected(path.error());
        auto name = call.arg<std::string>("albumName");
        if (!name) return std::unexpected(name.error());
        auto photos = call.arg<std::vector<std::string>>("photoPaths");
        if (!photos) return std::unexpected(photos.error());
        auto cover = call.arg<std::optional<std::string>>("cover");
        if (!cover) return std::unexpected(cover.error());
        auto target = dialog_file_with_extension(*path, {".zip"});
        if (!target) return std::unexpected(target.error());
        // The photo paths come from the caller and not from a dialog, so write_album_zip is handed
        // this check to apply to them; the target path has already passed its own.
        const service::ScopeCheck scope = [](const fs::path& p) { return service::asset_scope().check(p); };
        return answer(service::write_album_zip({*target, std::move(*name), std::move(*photos), *cover}, scope));
    });
    d.add_off_thread("import_album_zip", [](const CallContext& call) -> IpcResult {
        auto path = call.arg<std::string>("path");
        if (!path) return std::unexpected(path.error());
        auto source = dialog_file_with_extension(*path, {".zip"});
        if (!source) return std::unexpected(source.error());
        // The same folder that register_album_commands adds to the asset scope. Change both
        // together, or imported images would fall outside it.
        return answer(service::read_album_zip(*source, platform::config_dir() / "imported_albums"));
    });
    d.add_off_thread("save_album_export", [](const CallContext& call) -> IpcResult {
        auto path = call.arg<std::string>("path");
        if (!path) return std::unexpected(path.error());
        auto data = call.arg<std::string>("data");
        if (!data) return std::unexpected(data.error());
        // The export and the import accept the same two extensions, so a file saved here can be
        // picked again by load_album_import.
        auto target = dialog_file_with_extension(*path, {".json", ".txt"});
        if (!target) return std::unexpected(target.error());
        if (auto r = service::save_text_file(*target, *data); !r) return std::unexpected(r.error());
        return nlohmann::json();
    });
    d.add_off_thread("load_album_import", [](const CallContext& call) -> IpcResult {
        auto path = call.arg<std::string>("path");
        if (!path) return std::unexpected(path.error());
        auto source = dialog_file_with_extension(*path, {".json", ".txt"});
        if (!source) return std::unexpected(source.error());
        auto text = service::load_text_file(*source);
        if (!text) return std::unexpected(text.error());
        return nlohmann::json(*text);
    });
}

}  // namespace

// Tests the extension, then lets the asset scope decide on the path as it was given; only the copy
// of the extension is lower-cased. For "/a/Trip.ZIP" with {".zip"}, ".ZIP" becomes ".zip" and
// matches. Entries in extensions must be lower case and start with the dot.
Result<fs::path> dialog_file_with_extension(const std::string& path, std::initializer_list<std::string_view> extensions) {
    // Only the last suffix counts: "a.tar.zip" gives ".zip". A name that is just ".zip" has no
    // extension by the filesystem rules, so it is refused.
    std::string ext = fs::path(path).extension().string();
    // The unsigned char parameter matters: tolower is undefined for negative values, which bytes
    // of non-ASCII names can be where char is signed.
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (std::find(extensions.begin(), extensions.end(), ext) == extensions.end()) {
        std::string wanted;
        // The separator goes before each entry but the first, so {".json", ".txt"} reads
        // ".json、.txt" in the message.
        for (auto e : extensions) wanted += (wanted.empty() ? "" : "、") + std::string(e);
        return fail(ErrorCode::invalid_argument, "文件类型不符（应为 {}）: {}", wanted, path);
    }
    return service::asset_scope().check_dialog_file(path);
}

void register_album_commands(Dispatcher& d) {
    service::asset_scope().add_root(platform::config_dir() / "imported_albums");
    register_smart_albums(d);
    register_album_files(d);
}

}  // namespace qm::app
