// folder_listing: the folders a person looks through to choose and shape source folders.
// - list_subdirs: the direct sub-folders of one folder, each with
//   whether it directly holds an entry named like a photo; sorted by the lower-cased name.
//   A sub-folder's `path` is the folder text as given joined with its name by "/".
// - The server-side folder browser (the folder dialog where no native dialog exists, as in a
//   browser on `--serve`): its roots are the home folder and the user's mount points, and a
//   folder may be browsed only inside one of them or inside the asset scope, compared after
//   realpath like the scope itself (links and ".." resolved), so no link leads out.
// Runs on the caller's thread (the commands run it on the blocking executor); no shared state.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "records/folder_records.hpp"
#include "records/json_codec.hpp"

namespace qm::service {

namespace fs = std::filesystem;

// A folder that cannot be examined or is not a folder lists nothing; a folder that cannot be
// read, or an entry of it, fails with the system's text.
Result<std::vector<SubdirEntry>> list_subdirs(const std::string& dir);

// A starting place of the folder browser.
struct FolderRoot {
    std::string kind;  // "home" or "mount"
    std::string name;  // the folder's own name ("/" for the root)
    std::string path;
    bool operator==(const FolderRoot&) const = default;
};

inline const auto& json_schema(json::Tag<FolderRoot>) {
    static const auto s = json::record("FolderRoot", json::field("kind", &FolderRoot::kind),
                                       json::field("name", &FolderRoot::name), json::field("path", &FolderRoot::path));
    return s;
}

// Where the roots come from; tests point them at a fake home and a fake /proc.
struct RootPlaces {
    fs::path home;               // empty: none
    fs::path proc_root = "/";  // holds proc/self/mountinfo
};
RootPlaces system_root_places();  // $HOME when absolute, else the passwd entry's home

// The mount points of a mountinfo text that hold a user's files: those at or below /media,
// /run/media and /mnt, and any other file system on a block device except the system's own
// (/, /boot, /usr, /var, /etc ...); never a file system in memory or of the kernel (tmpfs,
// proc ...); mounts inside `home`, or holding it, are left out (home covers what is the user's).
// Each once, in the file's order; escapes (\040 for a space) decoded.
std::vector<std::string> user_mount_points(std::string_view mountinfo, std::string_view home);

// The mount point of a mountinfo text that holds `path`: the longest one that is the path or
// one of its parent folders, compared by whole components; "" when none does.
std::string mount_point_holding(std::string_view mountinfo, std::string_view path);

// Home first (when it is a folder), then the user mount points that are folders.
std::vector<FolderRoot> folder_roots(const RootPlaces& places = system_root_places());

// Whether the browser may list `dir`: an absolute path inside one of the roots or one that
// `also_allowed` accepts (the asset scope), both after realpath; a missing folder is judged by
// its existing part. Refusals are invalid_argument errors naming the path.
Result<void> check_browsable(const std::string& dir, const std::vector<FolderRoot>& roots,
                             const std::function<bool(const std::string&)>& also_allowed);

}  // namespace qm::service
