/*
 * Finds the user's known folders from the user-dirs.dirs text. known_folders settles the home and
 * config folders, reads the file and passes its text to parse_user_dirs, which sends the value of
 * each recognised key through value_path. An unreadable file counts as empty text, so then only
 * the profile is set.
 */
#include "platform/user_dirs.hpp"

#include <cstdlib>
#include <string>

#include "platform/data_dirs.hpp"
#include "platform/file_io.hpp"

namespace qm::platform {
namespace {

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// The folder a value names, or nothing for a value of another form.
std::optional<fs::path> value_path(std::string_view value, const fs::path& home) {
    value = trimmed(value);
    if (value.size() < 2 || value.front() != '"' || value.back() != '"') return std::nullopt;
    value = value.substr(1, value.size() - 2);
    std::string text;
    for (std::size_t i = 0; i < value.size(); ++i) {
        // A backslash gives way to the character after it; one at the very end is kept.
        if (value[i] == '\\' && i + 1 < value.size()) ++i;
        text.push_back(value[i]);
    }
    fs::path out;
    if (text == "$HOME" || text.starts_with("$HOME/")) {
        // Six characters cover "$HOME/" with its slash, because appending "/Pictures" to a path
        // would replace home instead of extending it. The min keeps substr in range for a bare
        // "$HOME" of five.
        out = home / text.substr(std::min<std::size_t>(text.size(), 6));
    } else if (text.starts_with('/')) {
        out = text;
    } else {
        return std::nullopt;
    }
    out = out.lexically_normal();
    // Normalising keeps a trailing slash, so "/data/pics/" has no filename and becomes
    // "/data/pics".
    if (out.has_filename() == false && out != "/") out = out.parent_path();
    if (out == home.lexically_normal() || out.string() == home.lexically_normal().string() + "/") return std::nullopt;
    return out;
}

}  // namespace

KnownFolders parse_user_dirs(std::string_view text, const fs::path& home) {
    KnownFolders out;
    out.profile = home;
    while (!text.empty()) {
        const auto nl = text.find('\n');
        const std::string_view line = trimmed(text.substr(0, nl));
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        if (line.empty() || line.front() == '#') continue;
        const auto eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        const std::string_view key = trimmed(line.substr(0, eq));
        std::optional<fs::path>* slot = key == "XDG_PICTURES_DIR"    ? &out.pictures
                                        : key == "XDG_DESKTOP_DIR"   ? &out.desktop
                                        : key == "XDG_DOWNLOAD_DIR"  ? &out.downloads
                                        : key == "XDG_DOCUMENTS_DIR" ? &out.documents
                                                                     : nullptr;
        // A later line for the same key wins, even when its value is rejected and clears the
        // folder.
        if (slot != nullptr) *slot = value_path(line.substr(eq + 1), home);
    }
    return out;
}

KnownFolders known_folders(const fs::path& given_home) {
    const fs::path home = given_home.empty() ? home_dir() : given_home;
    if (home.empty()) return {};
    fs::path config;
    // A relative XDG_CONFIG_HOME is ignored, as if unset.
    if (const char* c = std::getenv("XDG_CONFIG_HOME"); c != nullptr && c[0] == '/') config = c;
    else config = home / ".config";
    auto text = read_file(config / "user-dirs.dirs");
    return parse_user_dirs(text ? std::string_view(*text) : std::string_view(), home);
}

}  // namespace qm::platform
