// photo_scope: which paths the commands that change or open the user's files may act on, and
// whether the drive of a vanished photo is there to say it is really gone.
// - The shell's scope check (the asset scope: source folders, caches, dialog paths, compared
//   after realpath, and an indexed photo reached through a folder link) comes first; a file to
//   delete or rotate must then be a regular file, not a link or a folder, and a library photo: a
//   photo row, or a file named like a photo inside a source folder.
// - Volume rule: a missing photo's root is the source folder that holds its path; that root is
//   reachable when it is a folder that can be listed and is not empty, and, under a user mount
//   area (/media, /run/media, /mnt), lies on a file system mounted at or below that area (an
//   unplugged drive leaves its empty mount folder, or nothing at all; /run/media's own /run is
//   always mounted).
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/sql/library_database.hpp"
#include "platform/error.hpp"

namespace qm::service {

namespace fs = std::filesystem;

// The asset scope's check: the resolved path when inside, else the refusal.
using ScopeCheck = std::function<Result<fs::path>(const fs::path&)>;

struct VolumeRule {
    fs::path proc_root = "/";  // holds proc/self/mountinfo
    std::vector<std::string> mount_areas = {"/media", "/run/media", "/mnt"};
};
// The system's rule. Tests of the whole program may set QUILLMERE_TEST_PROC_ROOT (a fake root
// holding proc/self/mountinfo) and QUILLMERE_TEST_MOUNT_AREA (the one mount area) to unplug a
// drive; both are read once.
const VolumeRule& system_volume_rule();

struct LibraryScope {
    ScopeCheck check;
    std::vector<std::string> source_dirs;  // as configured
    db::LibraryDatabase* database = nullptr;  // null: rows are not consulted
    VolumeRule volumes;
};
// The configured source folders, the shared database and the system's mount table.
LibraryScope app_library_scope(ScopeCheck check);

// Whether a photo row holds `path` exactly as given (rows are keyed by the walked path's text);
// false without a database.
bool is_indexed_photo(db::LibraryDatabase* database, const std::string& path);

// The resolved file, or an invalid_argument refusal naming the path. Missing files are
// not_found.
Result<fs::path> library_photo_file(const LibraryScope& scope, const std::string& path);
// The source folder (as configured) whose key form holds `path`'s, the longest; none outside.
std::optional<std::string> source_root_of(const std::vector<std::string>& source_dirs, std::string_view path);
bool volume_reachable(const fs::path& root, const VolumeRule& rule);
// Whether a source folder is there to be read: a folder that can be listed and, under a user
// mount area, on a drive mounted there. Empty, it is there only while the library holds none of
// its photos (`holds_photos` false): a drive mounted elsewhere and unplugged leaves an empty
// folder, which a newly added empty folder also is.
bool source_folder_reachable(const fs::path& root, bool holds_photos, const VolumeRule& rule);
// The drive of a missing photo under `root` (its source_root_of): the root by the rule above, and
// the target of each link on the way below it by the same rule, since the walk follows links to
// folders and a link into an unplugged drive dangles or leads to an empty mount folder.
bool photo_volume_reachable(const std::string& root, std::string_view path, const VolumeRule& rule);

}  // namespace qm::service
