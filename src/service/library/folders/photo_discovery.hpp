// photo_discovery: finds the photo files below the user's source folders for the full-scan
// embed task.
// - A photo file has one of 19 image extensions (lower-cased, ".tif" not among them) and a
//   listed size of at least 51,200 bytes.
// - Folders are walked depth first in the listing's order, following links; system folders
//   (core/path_rules) and the user's excluded sub-folders are skipped. A file is listed once
//   per route: hard links, a folder reached through a link and nested source folders each give
//   their own path. Only a loop is cut: a folder (device and inode) that is already on the
//   route from the source folder down to it is not entered again.
// - A photo whose path is not valid UTF-8 is passed over and counted: every path the library
//   keeps travels as JSON text, which cannot hold it (it would be listed but never served,
//   rated or sized). Each whole walk of a folder records its count (skipped_names_of).
// - The program's own data folder (its previews and thumbnails are JPEGs) and the desktop's bin
//   (<data home>/Trash, where deleted photos go) hold no photos of a source folder that holds
//   them, such as the home folder.
// Runs on the caller's thread; never fails (problems are logged and skipped).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/path_rules.hpp"

namespace qm::service {

namespace fs = std::filesystem;

inline constexpr std::uintmax_t kMinPhotoBytes = 51'200;

// Source folder text as stored -> excluded sub-folders (any separator form).
using ExcludedSubdirs = core::ExclusionMap;

bool is_photo_extension(const fs::path& path);
// Whether a path (key form) is the data folder or the bin, or lies below one (read once).
bool is_own_data_path(std::string_view path_key);
// True when the entry itself (a link not followed: a link to a file is never a photo of its
// own) lists at least kMinPhotoBytes. The walk and the folder watcher both judge by it.
bool has_photo_size(const fs::path& path);

struct WalkState {
    std::set<std::string> excluded;
    // (device, inode) of the folders from the source folder down to the one being walked.
    std::vector<std::pair<std::uintmax_t, std::uintmax_t>> route;
    // Told of each file with a photo's extension that is skipped as smaller than kMinPhotoBytes.
    std::function<void(const fs::path&)> too_small;
    // Told of each photo passed over because its path is not valid UTF-8.
    std::function<void(const fs::path&)> name_not_utf8;
};

// The photos the last whole walk of a folder passed over for names that are not valid UTF-8:
// how many, and the first one met (for the log). None when that walk skipped none, or no walk
// of the folder (by its key) has run in this process.
struct SkippedNames {
    std::uint64_t count = 0;
    std::string first;
};
std::optional<SkippedNames> skipped_names_of(std::string_view folder);

// Hands each photo to `found` as the walk meets it (nothing is collected).
void walk_dir(const fs::path& dir, WalkState& state, const std::function<void(std::string)>& found);
void walk_dir_collect(const fs::path& dir, WalkState& state, std::vector<std::string>& out);
// The photos of one source folder as the indexer finds them: its exclusions applied, each file
// once per route. A missing folder lists nothing.
std::vector<std::string> list_folder_photos(const std::string& folder, const std::set<std::string>& excluded);
// The same photos handed to `found` one by one, for callers that need no list (a library of
// 200,000 photos is not held once more in memory). Answers how many photos the walk passed over
// for their names; none when the folder is not there (nothing was walked).
std::optional<std::uint64_t> visit_folder_photos(const std::string& folder, const std::set<std::string>& excluded,
                                                 const std::function<void(std::string)>& found);
std::vector<std::string> collect_photo_paths(const std::vector<std::string>& folders,
                                             const ExcludedSubdirs& excluded = {});

}  // namespace qm::service
