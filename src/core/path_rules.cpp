/*
 * Brings folder text to one key form and answers questions of containment, system folders and
 * exclusion on it. The tests compare text or path components without touching the disk;
 * `resolved_path` and the functions that take `dir` do the file access. Both setters edit the
 * exclusion map inside `edit_config`, dropping every spelling of a folder's key, and the lookup
 * merges whatever spellings are stored. Callers of `is_excluded` must bring both the entries and
 * the path to key form first.
 */
#include "core/path_rules.hpp"

#include <algorithm>
#include <array>

#include "core/config.hpp"

namespace qm::core {
namespace {

// The empty check matters because `all_of` is true for no characters: without it a bare ".Trash-"
// would count as a trash folder.
bool is_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool ascii_iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

bool is_system_folder_name(std::string_view name) {
    static constexpr std::array<std::string_view, 2> kWindowsNames = {"system volume information", "$recycle.bin"};
    for (auto n : kWindowsNames)
        if (ascii_iequals(name, n)) return true;
    if (name == "lost+found") return true;
    // The freedesktop trash of a mounted volume, one per user id.
    constexpr std::string_view kTrash = ".Trash-";
    return name.starts_with(kTrash) && is_digits(name.substr(kTrash.size()));
}

// Drops every entry whose key form is `key`.
void erase_folder(ExclusionMap& map, const std::string& key) {
    // Comparing normalized keys removes "/a", "/a/" and "\a" together when `key` is "/a".
    std::erase_if(map, [&](const auto& entry) { return normalize_path(entry.first) == key; });
}

}  // namespace

std::string normalize_path(std::string_view path) {
    std::string out(path);
    // Backslashes are replaced first so that trailing ones are trimmed too: "C:\Pics\" becomes
    // "C:/Pics". The root "/" becomes the empty string.
    std::replace(out.begin(), out.end(), '\\', '/');
    while (!out.empty() && out.back() == '/') out.pop_back();
    return out;
}

bool is_plain_absolute(std::string_view path) {
    if (!path.starts_with('/') || path.find('\0') != std::string_view::npos) return false;
    const std::string key = normalize_path(path);
    std::size_t start = 1;
    // Starts after the leading slash. The root has an empty key, skips the loop and is accepted;
    // "/a//b" gives the steps "a" and "", and the empty one rejects it.
    while (start <= key.size() && !key.empty()) {
        const std::size_t end = std::min(key.find('/', start), key.size());
        const std::string_view step = std::string_view(key).substr(start, end - start);
        if (step.empty() || step == "." || step == "..") return false;
        start = end + 1;
    }
    return true;
}

bool is_system_folder_path(std::string_view path) {
    std::size_t start = 0;
    while (start <= path.size()) {
        // Without a further separator, `end` is clamped to the size, so the last name is still
        // tested and `start` then passes the size and ends the loop.
        const std::size_t end = std::min(path.find_first_of("/\\", start), path.size());
        const std::string_view name = path.substr(start, end - start);
        if (!name.empty() && name != "." && name != ".." && is_system_folder_name(name)) return true;
        start = end + 1;
    }
    return false;
}

std::set<std::string> excluded_subdirs_for(const ExclusionMap& all, std::string_view folder) {
    std::set<std::string> out;
    const std::string key = normalize_path(folder);
    for (const auto& [stored, subdirs] : all) {
        if (normalize_path(stored) != key) continue;
        // A union: lists stored under "/a" and "/a/" both count for the folder "/a", and the set
        // drops duplicates.
        for (const auto& s : subdirs) out.insert(normalize_path(s));
    }
    return out;
}

std::set<std::string> excluded_subdirs_for(std::string_view folder, const fs::path& dir) {
    auto config = load_config(dir);
    if (!config) return {};
    return excluded_subdirs_for(config->excluded_subdirs, folder);
}

bool path_within(const fs::path& path, const fs::path& root) {
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++p) {
        if (r->empty()) continue;  // a trailing separator
        if (p == path.end() || *p != *r) return false;
    }
    return true;
}

std::optional<fs::path> resolved_path(const fs::path& path) {
    // The error-code overload turns a missing or unreadable path into `nullopt` instead of an
    // exception.
    std::error_code ec;
    auto r = fs::canonical(path, ec);
    if (ec) return std::nullopt;
    return r;
}

bool is_excluded(const std::set<std::string>& excluded, std::string_view path_key) {
    for (const auto& entry : excluded) {
        if (!path_key.starts_with(entry)) continue;
        // The index is in range because the path is longer than the entry here. The entry "/a/b"
        // covers "/a/b" and "/a/b/c" but not "/a/bc"; an empty entry (the root's key) covers every
        // path that starts with "/".
        if (path_key.size() == entry.size() || path_key[entry.size()] == '/') return true;
    }
    return false;
}

Result<void> set_dir_exclusions_in_config(std::string_view folder, std::span<const std::string> excluded,
                                          const fs::path& dir) {
    const std::string key = normalize_path(folder);
    auto saved = edit_config(
        [&](AppConfig& config) {
            // Older spellings must go before the new list is stored, or `excluded_subdirs_for`
            // would merge their entries back in.
            erase_folder(config.excluded_subdirs, key);
            if (!excluded.empty()) config.excluded_subdirs[key] = std::vector<std::string>(excluded.begin(), excluded.end());
            return true;
        },
        dir);
    if (!saved) return std::unexpected(saved.error());
    return {};
}

Result<void> remove_dir_exclusions(std::string_view folder, const fs::path& dir) {
    const std::string key = normalize_path(folder);
    auto saved = edit_config(
        [&](AppConfig& config) {
            erase_folder(config.excluded_subdirs, key);
            return true;
        },
        dir);
    if (!saved) return std::unexpected(saved.error());
    return {};
}

}  // namespace qm::core
