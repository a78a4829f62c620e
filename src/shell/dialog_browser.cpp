/*
 * Lists folders and checks chosen paths for a file dialog drawn by the page.
 * dialog_browser_command unpacks the JSON arguments and calls one of two workers with a fresh
 * DialogScope; both workers ask browsable about the folder before they use the file system.
 * Listing returns folders and matching files as JSON, while choosing returns the path and then
 * adds it to the asset scope. Errors pass back unchanged as Results.
 */
#include "shell/dialog_browser.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "service/library/scope/asset_scope.hpp"

namespace qm::shell {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Changes A to Z alone; bytes of non-ASCII letters stay as they are, so UTF-8 names are not
// damaged.
std::string lower_ascii(std::string s) {
    for (auto& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// Compares the part after the last dot: "a.tar.gz" matches "gz" but not "tar.gz". A name whose one
// dot leads, such as ".zip", has no extension.
bool has_extension(const std::string& name, const std::vector<std::string>& extensions) {
    if (extensions.empty()) return true;
    const auto dot = name.find_last_of('.');
    if (dot == std::string::npos || dot == 0) return false;
    const std::string ext = lower_ascii(name.substr(dot + 1));
    return std::any_of(extensions.begin(), extensions.end(), [&](const std::string& e) {
        // Callers may write "zip", ".zip" or "ZIP"; all three match.
        return lower_ascii(e.starts_with('.') ? e.substr(1) : e) == ext;
    });
}

// Bad entries are dropped and a missing or malformed list comes back empty, which has_extension
// reads as no filter.
std::vector<std::string> extensions_arg(const json& args) {
    std::vector<std::string> out;
    if (!args.is_object() || !args.contains("extensions") || !args["extensions"].is_array()) return out;
    for (const auto& e : args["extensions"])
        if (e.is_string() && !e.get<std::string>().empty()) out.push_back(e.get<std::string>());
    return out;
}

Result<std::string> text_arg(const json& args, const char* key) {
    if (!args.is_object() || !args.contains(key) || !args[key].is_string()) return fail("missing {}", key);
    return args[key].get<std::string>();
}

Result<void> browsable(const DialogScope& scope, const std::string& dir) {
    return service::check_browsable(dir, scope.roots, scope.also_allowed);
}

}  // namespace

// The lambda asks the asset scope at the time of each check, so paths allowed later count too.
DialogScope app_dialog_scope() {
    return {service::folder_roots(), [](const std::string& path) { return service::asset_scope().check(path).has_value(); }};
}

Result<json> browse_dialog_folder(const DialogScope& scope, const std::string& dir,
                                  const std::vector<std::string>& extensions) {
    if (auto ok = browsable(scope, dir); !ok) return std::unexpected(ok.error());
    auto folders = service::list_subdirs(dir);
    if (!folders) return std::unexpected(folders.error());
    struct File {
        // key is the lower-cased name, kept so that sorting does not compute it again for each
        // comparison.
        std::string key, name, path;
        std::uint64_t size;
    };
    std::vector<File> files;
    std::error_code ec;
    // An error ends the loop and is reported after it, so a half-read folder is not returned as if
    // complete.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.starts_with('.') || !has_extension(name, extensions)) continue;
        std::error_code st;
        if (!it->is_regular_file(st) || st) continue;  // links followed: a link to a file is a file
        const auto size = it->file_size(st);
        // Avoids a double slash when dir is "/" or ends in one.
        const std::string path = dir.ends_with('/') ? dir + name : dir + "/" + name;
        // A file whose size cannot be read is still listed, with size 0.
        files.push_back({lower_ascii(name), name, path, st ? 0 : size});
    }
    if (ec) return fail("{}: {}", dir, ec.message());
    // Sorts without regard to ASCII case; names differing just in case fall back to byte order, so
    // "A.png" precedes "a.png" and the order is the same on each call.
    std::sort(files.begin(), files.end(),
              [](const File& a, const File& b) { return a.key < b.key || (a.key == b.key && a.name < b.name); });
    json list_folders = json::array();
    for (const auto& f : *folders)
        list_folders.push_back(json{{"name", f.name}, {"path", f.path}, {"has_images", f.has_images}});
    json list_files = json::array();
    for (const auto& f : files) list_files.push_back(json{{"name", f.name}, {"path", f.path}, {"size", f.size}});
    return json{{"folders", std::move(list_folders)}, {"files", std::move(list_files)}};
}

Result<std::string> check_dialog_choice(const DialogScope& scope, const std::string& kind, const std::string& path,
                                        const std::vector<std::string>& extensions) {
    if (kind != "open" && kind != "save") return fail(ErrorCode::invalid_argument, "unknown dialog kind {}", kind);
    const fs::path p(path);
    const std::string leaf = p.filename().string();
    // A path ending in a slash has an empty leaf and is refused here, as are "." and "..", which
    // name folders.
    if (!p.is_absolute() || leaf.empty() || leaf == "." || leaf == "..")
        return fail(ErrorCode::invalid_argument, "not a file path: {}", path);
    if (!has_extension(leaf, extensions)) return fail(ErrorCode::invalid_argument, "文件类型不符: {}", path);
    // The folder is what gets checked, since a file to be saved may not exist yet.
    const std::string folder = p.parent_path().string();
    if (auto ok = browsable(scope, folder); !ok) return std::unexpected(ok.error());
    struct stat st {};
    // stat follows links, so a link to a regular file counts as that file, as in the listing.
    const bool exists = ::stat(path.c_str(), &st) == 0;
    if (kind == "open" && (!exists || !S_ISREG(st.st_mode))) return fail(ErrorCode::not_found, "文件不存在: {}", path);
    if (kind == "save") {
        struct stat parent {};
        if (::stat(folder.c_str(), &parent) != 0 || !S_ISDIR(parent.st_mode))
            return fail(ErrorCode::not_found, "文件夹不存在: {}", folder);
        // An existing regular file passes and may be saved over; a folder or device of that name
        // does not.
        if (exists && !S_ISREG(st.st_mode)) return fail(ErrorCode::invalid_argument, "not a file path: {}", path);
    }
    return path;
}

// An empty optional means the name is not one of these two commands, so the caller can try
// elsewhere; a failed command is an optional holding an error.
std::optional<Result<json>> dialog_browser_command(const std::string& name, const json& args) {
    if (name == "plugin:dialog|browse") {
        auto dir = text_arg(args, "dir");
        if (!dir) return std::unexpected(dir.error());
        return browse_dialog_folder(app_dialog_scope(), *dir, extensions_arg(args));
    }
    if (name == "plugin:dialog|choose") {
        auto kind = text_arg(args, "kind");
        if (!kind) return std::unexpected(kind.error());
        auto path = text_arg(args, "path");
        if (!path) return std::unexpected(path.error());
        auto chosen = check_dialog_choice(app_dialog_scope(), *kind, *path, extensions_arg(args));
        // Has to come before the scope is widened: a refused path must not join it.
        if (!chosen) return std::unexpected(chosen.error());
        // The same road as a native dialog's answer: the file commands take only such paths.
        service::asset_scope().allow_dialog_path(*chosen);
        return json(*chosen);
    }
    return std::nullopt;
}

}  // namespace qm::shell
