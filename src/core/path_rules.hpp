// path_rules: the key form of folder paths and the folder rules every walk shares.
// - normalize_path: backslashes to slashes, every trailing slash dropped; letter case kept
//   (Linux paths are case-sensitive: /Photos and /photos are two folders). The form of every
//   stored folder key (excluded_subdirs, source_dirs) and of every folder comparison.
// - is_system_folder_path: a path inside a folder that never holds the user's photos.
// - path_within: the containment test of the access checks (whole components, no resolving);
//   resolved_path: what the checks resolve first.
// - The per-folder exclusion lists of config.json (AppConfig::excluded_subdirs). A path is
//   excluded when its key equals an entry or begins with an entry followed by "/".
// The exclusion setters are load-change-save edits of config.json (core/config's lock).
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/data_dirs.hpp"
#include "platform/error.hpp"

namespace qm::core {

namespace fs = std::filesystem;

std::string normalize_path(std::string_view path);
// An absolute path whose steps (after normalize_path) are all names: no empty, "." or ".." step
// (each would let the text's key differ from the folder it names) and no NUL (the system reads a
// path up to it). "/" is one.
bool is_plain_absolute(std::string_view path);
// The key of a source folder's status row: the same rule as normalize_path.
inline std::string normalize_source_key(std::string_view dir) { return normalize_path(dir); }

// True when a component ("/" or "\" separated) is "$recycle.bin" or "system volume information"
// (ASCII case ignored: Windows drives), "lost+found" or ".Trash-<uid>" (exact: Linux volumes).
bool is_system_folder_path(std::string_view path);

// True when `path` is `root` or lies below it, comparing whole components ("/photos2" is not
// within "/photos"); a trailing separator on `root` is ignored. Both should be resolved first.
bool path_within(const fs::path& path, const fs::path& root);
// The path with links and ".." resolved, or nothing when it does not exist or cannot be read.
std::optional<fs::path> resolved_path(const fs::path& path);

// Folder text as stored -> excluded sub-folders (entries as the user gave them).
using ExclusionMap = std::map<std::string, std::vector<std::string>>;

// The excluded sub-folders of `folder` in key form; map keys are compared in key form.
std::set<std::string> excluded_subdirs_for(const ExclusionMap& all, std::string_view folder);
// The same from config.json in `dir`; empty when it cannot be read (nothing excluded).
std::set<std::string> excluded_subdirs_for(std::string_view folder, const fs::path& dir = platform::config_dir());
// Whether `path_key` (key form) is an entry of `excluded` or lies below one.
bool is_excluded(const std::set<std::string>& excluded, std::string_view path_key);

// Replaces the folder's list (stored unchanged, under the folder's key form; an empty list
// removes the key) and saves. An unreadable config.json is left as it is and is the error.
Result<void> set_dir_exclusions_in_config(std::string_view folder, std::span<const std::string> excluded,
                                          const fs::path& dir = platform::config_dir());
// Removes the folder's entry (any stored form of its key) and saves.
Result<void> remove_dir_exclusions(std::string_view folder, const fs::path& dir = platform::config_dir());

}  // namespace qm::core
