/*
 * Binds the page's library-management calls to the service functions that do the work. A handler
 * reads its arguments first and returns the first argument error unchanged, so a service runs only
 * once what it needs has parsed. The service's result then becomes a JSON value, written text, or
 * an empty success for actions with nothing to report. Commands on a photo's file do not test the
 * path here: except for purge_missing_photo, they hand the service a scope check as a callable.
 * Those that open something on the desktop reach the shell through the call's host.
 */
#include "app/ipc/library_ipc.hpp"

#include "service/library/scope/asset_scope.hpp"
#include "service/library/scope/data_locations.hpp"
#include "records/json_codec.hpp"
#include "service/library/scope/dir_exclusions.hpp"
#include "service/library/folders/dir_suggestions.hpp"
#include "service/library/removals/index_clearing.hpp"
#include "service/library/removals/missing_photo_purge.hpp"
#include "service/library/removals/photo_deletion.hpp"
#include "service/library/photo_file_facts.hpp"
#include "service/library/photo_rotation.hpp"

namespace qm::app {

namespace fs = std::filesystem;
namespace {

// Makes the asset scope's check available as a plain callable for the services. The lambda
// captures nothing and asks for asset_scope() again at each check, so a service that keeps it
// holds no reference into the scope.
service::ScopeCheck scope_check() {
    return [](const fs::path& p) { return service::asset_scope().check(p); };
}

// One of the shell's opener commands; a process without a shell has none.
std::function<Result<void>(const std::string&)> shell_opener_command(AppHost* host, std::string name,
                                                                     std::string key = "path") {
    return [host, name = std::move(name), key = std::move(key)](const std::string& arg) -> Result<void> {
        if (host == nullptr) return fail(ErrorCode::not_ready, "没有可用的桌面外壳");
        auto answer = host->shell_command(name, nlohmann::json{{key, arg}});
        // Failure has two layers. An empty answer means that no shell took the command and is
        // reported like a null host; a filled answer holding an error is the command's own
        // failure, whose error passes through. What a successful command returns is dropped.
        if (!answer) return fail(ErrorCode::not_ready, "没有可用的桌面外壳");
        if (!*answer) return std::unexpected(answer->error());
        return {};
    };
}

service::ShellOpener shell_opener(const CallContext& call) {
    // The order matters: the opening command comes first, the revealing one second. Both have the
    // same callable type, so exchanging them would still compile and would swap what the two do.
    return {shell_opener_command(call.host(), "plugin:opener|open_path"),
            shell_opener_command(call.host(), "plugin:opener|reveal_item_in_dir")};
}

// Ends the commands that report only success or failure. A Result<void> has no value to write, so
// success becomes a default-constructed Text, while an error keeps its code and message.
IpcResult null_or_error(const Result<void>& r) {
    if (!r) return std::unexpected(r.error());
    return json::Text();
}

// The source folders, their exclusions and the index's clearing.
void register_source_folder_commands(Dispatcher& d) {
    d.add_off_thread("suggest_image_dirs", [](const CallContext&) -> IpcResult {
        return json::Value(service::suggest_image_dirs());
    });
    d.add_off_thread("get_dir_exclusions", [](const CallContext& call) -> IpcResult {
        auto dir = call.arg<std::string>("dir");
        if (!dir) return std::unexpected(dir.error());
        return json::Value(service::get_dir_exclusions(*dir));
    });
    d.add_off_thread("set_dir_exclusions", [](const CallContext& call) -> IpcResult {
        auto dir = call.arg<std::string>("dir");
        if (!dir) return std::unexpected(dir.error());
        auto excluded = call.arg<std::vector<std::string>>("excluded");
        if (!excluded) return std::unexpected(excluded.error());
        // Both arguments have been read by now, so a malformed `excluded` list ends the command
        // before the stored exclusions are touched. An empty list is a valid argument and is
        // passed on as such.
        auto done = service::set_dir_exclusions(service::app_index_places(), *dir, *excluded);
        if (!done) return std::unexpected(done.error());
        // The empty braces build a successful Result<void>, which gives the same answer as the
        // other commands without a result; what `done` holds on success is not reported.
        return null_or_error({});
    });
    d.add_off_thread("clear_all_index", [](const CallContext&) -> IpcResult {
        auto n = service::clear_all_index(service::app_index_places());
        if (!n) return std::unexpected(n.error());
        return json::Value(*n);
    });
    d.add_off_thread("delete_dir_index", [](const CallContext& call) -> IpcResult {
        auto dir = call.arg<std::string>("dir");
        if (!dir) return std::unexpected(dir.error());
        auto n = service::delete_dir_index(service::app_index_places(), *dir);
        if (!n) return std::unexpected(n.error());
        return json::Value(*n);
    });
    // Works on the shared PhotoLibrary, the same object that dedup_index in search_ipc.cpp hands
    // to its own service function. The two commands are separate and neither calls the other.
    d.add("dedup_photos", [](const CallContext&) -> IpcResult {
        auto removed = service::dedup_photo_records(db::PhotoLibrary::shared());
        if (!removed) return std::unexpected(removed.error());
        return json::Value(*removed);
    });
}

// A photo's file: its deletion, its facts, opening it and turning it.
void register_photo_file_commands(Dispatcher& d) {
    d.add_off_thread("delete_images", [](const CallContext& call) -> IpcResult {
        auto paths = call.arg<std::vector<std::string>>("paths");
        if (!paths) return std::unexpected(paths.error());
        // The outcome is written as the service returns it, with no error branch, so after the
        // paths have parsed any trouble with a photo can show only inside that outcome.
        // delete_image below differs: there a failure becomes the command's error.
        return json::written(service::delete_photos(service::app_delete_deps(scope_check()), *paths));
    });
    d.add_off_thread("delete_image", [](const CallContext& call) -> IpcResult {
        auto path = call.arg<std::string>("path");
        if (!path) return std::unexpected(path.error());
        auto deleted = service::delete_image(service::app_delete_deps(scope_check()), *path);
        if (!deleted) return std::unexpected(deleted.error());
        return json::Value(*deleted);
    });
    d.add_off_thread("purge_missing_photo", [](const CallContext& call) -> IpcResult {
        auto path = call.arg<std::string>("path");
        if (!path) return std::unexpected(path.error());
        return json::written(service::purge_missing_photo(service::app_purge_deps(), *path));
    });
    d.add_off_thread("open_recycle_bin", [](const CallContext& call) -> IpcResult {
        // Builds an opener for this one call and invokes it at once. The key must be given because
        // this command takes its target under "url", not under the default "path".
        auto opened = shell_opener_command(call.host(), "plugin:opener|open_url", "url")("trash:///");
        // Only the message gets a prefix; the code is kept, so the page can still tell a lacking
        // shell from a failed command. Without a host the answer is not_ready with "打开回收站失败:
        // 没有可用的桌面外壳".
        if (!opened) return std::unexpected(Error{opened.error().code, "打开回收站失败: " + opened.error().message});
        return json::Text();
    });
    d.add_off_thread("get_photo_file_size", [](const CallContext& call) -> IpcResult {
        auto path = call.arg<std::string>("path");
        if (!path) return std::unexpected(path.error());
        // The service's answer goes into the JSON value directly, without the error branch that
        // get_photo_file_times needs for its Result.
        return json::Value(service::photo_file_size(db::read_db(), scope_check(), *path));
    });
    d.add_off_thread("get_photo_file_times", [](const CallContext& call) -> IpcResult {
        auto path = call.arg<std::string>("path");
        if (!path) return std::unexpected(path.error());
        auto times = service::photo_file_times(scope_check(), *path);
        if (!times) return std::unexpected(times.error());
        return json::written(*times);
    });
    d.add_off_thread("open_image", [](const CallContext& call) -> IpcResult {
        auto path = call.arg<std::string>("path");
        if (!path) return std::unexpected(path.error());
        return null_or_error(service::open_image(scope_check(), shell_opener(call), *path));
    });
    d.add_off_thread("open_in_explorer", [](const CallContext& call) -> IpcResult {
        auto path = call.arg<std::string>("path");
        if (!path) return std::unexpected(path.error());
        // The privacy settings' data locations may be opened too, though the page cannot read them.
        const service::ScopeCheck openable = [](const fs::path& p) { return service::check_openable(p); };
        // open_image keeps the plain asset scope, so a location accepted here can still be refused
        // there. Both use the same pair of shell commands, and the service function called decides
        // which of them serves.
        return null_or_error(service::open_in_explorer(openable, shell_opener(call), *path));
    });
    d.add_off_thread("rotate_image", [](const CallContext& call) -> IpcResult {
        auto path = call.arg<std::string>("path");
        if (!path) return std::unexpected(path.error());
        auto direction = call.arg<std::string>("direction");
        if (!direction) return std::unexpected(direction.error());
        // The direction travels as the raw string: this layer checks only that it is a string and
        // leaves the accepted words to rotate_photo. The scope check goes in wrapped by
        // app_library_scope, together with the layout of the thumbnails.
        return null_or_error(service::rotate_photo(service::app_library_scope(scope_check()), media::thumbnail_layout(), *path, *direction));
    });
}

}  // namespace

void register_library_commands(Dispatcher& d) {
    register_source_folder_commands(d);
    register_photo_file_commands(d);
}

}  // namespace qm::app
