/*
 * Turns a "plugin:<group>|<command>" name into a call on the desktop, the event bus, autostart or
 * the concrete host. HostBase::shell_command splits the name and picks the group; nullopt means
 * the name is not served here, while an error means a served command failed. The opener functions
 * check their target first, then either record the call for tests or hand a URI to GIO. Window and
 * dialog commands go to the derived host's virtual methods, and paths chosen in a dialog are
 * admitted to the asset scope before the answer goes back.
 */
#include "shell/host_base.hpp"

#include <gio/gio.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string_view>

#include "service/library/scope/asset_scope.hpp"
#include "service/library/scope/data_locations.hpp"
#include "build_info.hpp"
#include "core/ui_events.hpp"
#include "platform/child_process.hpp"
#include "platform/data_dirs.hpp"
#include "shell/autostart.hpp"

namespace qm::shell {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Program that autostart is told to launch; the bare name is the fallback when no relaunch path is
// known.
std::string exe_path() {
    auto p = platform::relaunch_program();
    return p ? p->string() : std::string("quillmere");
}

// QUILLMERE_TEST_OPENER_LOG (tests only): each opener call is appended to that file as one JSON
// line {"call": ..., "arg": ...} and no program starts.
bool recorded_opener_call(std::string_view call, const std::string& arg) {
    // Read once, at the first opener call; changing the variable later has no effect.
    static const char* log_file = std::getenv("QUILLMERE_TEST_OPENER_LOG");
    if (log_file == nullptr || log_file[0] == '\0') return false;
    // Callers on different threads take turns, so their lines do not mix.
    static std::mutex m;
    std::lock_guard lock(m);
    // A file name need not be valid UTF-8, on which dump would throw by default; the replace
    // handler substitutes the bad bytes. The temporary stream closes at the end of this statement,
    // so the line is written out before the caller goes on.
    std::ofstream(log_file, std::ios::app) << json{{"call", call}, {"arg", arg}}.dump(-1, ' ', false, json::error_handler_t::replace) << '\n';
    return true;
}

// A launch that fails means no program could be started for it (a headless machine, a session
// without a file manager): not_ready, which the page answers by saying where the file is.
Result<void> launch_uri(const std::string& uri) {
    GError* err = nullptr;
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &err)) {
        std::string msg = err != nullptr ? err->message : "unknown error";
        if (err != nullptr) g_error_free(err);
        return fail(ErrorCode::not_ready, "{}", msg);
    }
    return {};
}

std::string file_uri(const std::string& path) {
    GFile* f = g_file_new_for_path(path.c_str());
    char* uri = g_file_get_uri(f);
    std::string out = uri != nullptr ? uri : "";
    g_free(uri);
    g_object_unref(f);
    return out;
}

// Arguments that are no object, a missing key and a value of another type all give the same error.
Result<std::string> string_arg(const json& args, const char* key) {
    if (!args.is_object() || !args.contains(key) || !args[key].is_string()) return fail("missing {}", key);
    return args[key].get<std::string>();
}

// Takes one path or a list of them; a null answer from a cancelled dialog admits nothing.
void admit_dialog_paths(const json& answer) {
    if (answer.is_string()) service::asset_scope().allow_dialog_path(answer.get<std::string>());
    if (answer.is_array())
        for (const auto& a : answer)
            if (a.is_string()) service::asset_scope().allow_dialog_path(a.get<std::string>());
}

}  // namespace

Result<void> open_url(const std::string& url) {
    // trash:/// is the Trash folder itself (the file manager opens it), nothing else of that scheme.
    if (url == "trash:///") return recorded_opener_call("open_url", url) ? Result<void>() : launch_uri(url);
    for (const char* scheme : {"http:", "https:", "mailto:", "tel:"}) {
        // rfind with position 0 matches only at the start, so a scheme further inside the text
        // does not count. The comparison is case-sensitive.
        if (url.rfind(scheme, 0) == 0) return recorded_opener_call("open_url", url) ? Result<void>() : launch_uri(url);
    }
    return fail("not allowed to open {}", url);
}

Result<void> open_path(const std::string& path) {
    // From here on the path that check_openable returned is used, not the caller's text.
    auto real = service::check_openable(path);
    if (!real) return std::unexpected(real.error());
    if (recorded_opener_call("open_path", real->string())) return {};
    return launch_uri(file_uri(real->string()));
}

Result<void> reveal_in_folder(const std::string& path) {
    auto real = service::check_openable(path);
    if (!real) return std::unexpected(real.error());
    if (recorded_opener_call("reveal_item_in_dir", real->string())) return {};
    GError* err = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (bus != nullptr) {
        GVariantBuilder items;
        g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
        // The builder copies the string, so the temporary URI may end with this statement.
        g_variant_builder_add(&items, "s", file_uri(real->string()).c_str());
        // g_variant_new consumes the builder and the call takes over the floating result, so
        // neither is freed here. The call blocks this thread for up to 3000 ms before falling
        // back.
        GVariant* reply = g_dbus_connection_call_sync(
            bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
            "ShowItems", g_variant_new("(ass)", &items, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, &err);
        g_object_unref(bus);
        if (reply != nullptr) {
            g_variant_unref(reply);
            return {};
        }
    }
    // Reached when there is no session bus or when the call failed; either may have left an error
    // to free.
    if (err != nullptr) g_error_free(err);
    // The fallback opens the parent folder without selecting the item.
    return launch_uri(file_uri(real->parent_path().string()));
}

std::optional<Result<json>> HostBase::shell_command(const std::string& name, const json& args) {
    const auto bar = name.find('|');
    // For "plugin:window|minimize" the bar is at 13, so the group is the 6 characters from 7,
    // "window", and the command is "minimize".
    if (!name.starts_with("plugin:") || bar == std::string::npos) return std::nullopt;
    const std::string group = name.substr(7, bar - 7);
    const std::string command = name.substr(bar + 1);

    if (group == "window") return window_command(command, args);
    if (group == "app") {
        if (command == "version") return json(build_info::version);
        if (command == "name") return json("quillmere");
        if (command == "identifier") return json("quillmere");
        return std::nullopt;
    }
    if (group == "event" && (command == "emit" || command == "emit_to")) {
        auto event = string_arg(args, "event");
        if (!event) return std::unexpected(event.error());
        // string_arg has already proved that args is an object, so the lookup is valid. A missing
        // payload is sent as null.
        ui_events::emit(*event, args.contains("payload") ? args["payload"] : json(nullptr));
        return json(nullptr);
    }
    if (group == "path") {
        if (command == "app_data_dir") return json(platform::app_data_dir().string());
        return std::nullopt;
    }
    if (group == "autostart") {
        if (command == "enable") {
            auto r = enable_autostart(exe_path());
            if (!r) return std::unexpected(r.error());
            return json(nullptr);
        }
        if (command == "disable") {
            auto r = disable_autostart();
            if (!r) return std::unexpected(r.error());
            return json(nullptr);
        }
        if (command == "is_enabled") return json(autostart_enabled());
        return std::nullopt;
    }
    if (group == "opener") {
        // Placeholder only: each branch below assigns r or returns.
        Result<void> r = fail("unknown opener command");
        if (command == "open_url") {
            auto url = string_arg(args, "url");
            if (!url) return std::unexpected(url.error());
            r = open_url(*url);
        } else if (command == "open_path") {
            auto p = string_arg(args, "path");
            if (!p) return std::unexpected(p.error());
            r = open_path(*p);
        } else if (command == "reveal_item_in_dir") {
            auto p = string_arg(args, "path");
            if (!p) return std::unexpected(p.error());
            r = reveal_in_folder(*p);
        } else {
            return std::nullopt;
        }
        if (!r) return std::unexpected(r.error());
        return json(nullptr);
    }
    if (group == "dialog" && (command == "open" || command == "save" || command == "message")) {
        auto answer = run_dialog(command, args);
        // The paths must be admitted before the page receives them. A message box answers with no
        // path, so its answer is left out.
        if (answer && command != "message") admit_dialog_paths(*answer);
        return answer;
    }
    return std::nullopt;
}

}  // namespace qm::shell
