// asset_scope: the files the web UI may read through the asset endpoint and that
// path-taking commands may touch: the library's source folders, the data folder's
// thumbnail and preview caches, and paths a native dialog returned in this run.
// Both sides are compared after realpath (links and ".." resolved), so a link that
// leads out of a root is outside, with one exception: the walk follows folder links,
// so a library photo reached through one (the path as given an indexed photo, with no
// "." or ".." component, resolving to a regular file) is inside wherever the link
// leads. A private folder (the data folder, which a home folder as a source holds) is outside
// whatever the roots are, except the folders below it that the page loads from; a secret of it
// (the key file) is outside by any name, a hard link to it in a source folder included.
// Refusals carry the kind out_of_scope; a path that would be inside but names nothing (a photo
// whose file is gone) is not_found. Thread-safe.
// A grid asks for dozens of files a second, so two things are remembered for a second or two:
// the roots' resolved forms (with a settings file named, until it changes or a folder that was
// missing appears), and a folder's
// resolved form by its text while the folder found there is the same one (device and inode);
// the file's own name is looked at each time, so a link put in its place is still followed.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/error.hpp"

namespace qm::service {

namespace fs = std::filesystem;

class AssetScope {
public:
    // The source folders change with the settings, so they are asked for at each check.
    using RootSource = std::function<std::vector<fs::path>()>;
    // Whether a path, exactly as given, is an indexed photo of the library.
    using LibraryPhoto = std::function<bool(const fs::path&)>;

    void add_root(const fs::path& dir);           // a folder and everything below it
    // With `settings` (the file the folders are read from), they are asked for again only when
    // that file changes or a short while has passed; without it, at each check.
    void set_root_source(RootSource source, fs::path settings = {});
    void set_library_photo(LibraryPhoto is_photo);
    void allow_dialog_path(const fs::path& path);  // a file, or a folder with its contents
    // Nothing at or below `dir` is inside, except at or below one of `open`; both are resolved
    // at each check (a cache folder may be made later).
    void keep_private(const fs::path& dir, std::vector<fs::path> open);
    // No file with this one's device and inode is inside, whatever its name (looked up at each
    // check of a file with more than one link).
    void keep_secret(const fs::path& file);

    // The resolved path when it lies inside the scope; otherwise an error naming it: not_found
    // when nothing is there but the path would be inside (its folder is, or it is a photo of
    // the library), else out_of_scope.
    Result<fs::path> check(const fs::path& path) const;
    // The same for a file that may not exist yet (a save target): its folder is resolved
    // and the name kept; a name that is itself a link is refused.
    Result<fs::path> check_new_file(const fs::path& path) const;
    // A file path that a native dialog itself returned in this run (an existing file, or a save
    // target beside a resolved folder); a folder's contents or a library path do not count.
    Result<fs::path> check_dialog_file(const fs::path& path) const;

private:
    using Clock = std::chrono::steady_clock;

    // The roots and private folders as they resolved, for the checks of a short while.
    struct PrivateFolder {
        fs::path dir;
        std::vector<fs::path> open;
    };
    struct Resolved {
        std::vector<fs::path> roots;
        std::vector<PrivateFolder> private_;
        std::vector<fs::path> missing;  // as given; did not resolve (a cache folder made later)
        std::string settings_stamp;
        std::uint64_t generation = 0;
        Clock::time_point at;
    };
    struct Folder {
        fs::path real;
        std::uint64_t device = 0, inode = 0;
        Clock::time_point at;
    };

    mutable std::mutex mutex_;
    std::uint64_t generation_ = 0;  // bumped by every change of what the scope holds
    mutable std::shared_ptr<const Resolved> resolved_;
    mutable std::unordered_map<std::string, Folder> folders_;
    std::vector<fs::path> roots_;   // as given
    std::vector<fs::path> dialog_;  // resolved (a save target: resolved folder + name)

    std::vector<PrivateFolder> private_;
    std::vector<fs::path> secrets_;

    std::shared_ptr<const Resolved> resolved() const;
    std::optional<fs::path> real_path(const fs::path& path) const;
    bool inside(const fs::path& real) const;
    bool kept_private(const fs::path& real) const;
    bool kept_private(const fs::path& real, const Resolved& r) const;
    bool library_photo(const fs::path& path, const fs::path& real) const;
    bool indexed_photo(const fs::path& path) const;
    bool a_secret(const fs::path& real) const;
    bool missing_inside(const fs::path& path) const;
    RootSource source_;
    fs::path settings_;
    LibraryPhoto is_photo_;
};

// The refusal of a path outside the scope: kind out_of_scope, one text for every check.
std::unexpected<Error> out_of_scope(std::string_view path);

// The system reads a path up to its first NUL: a path that holds one would be checked, and
// opened, as a shorter path than the one asked for. No check admits it.
bool holds_nul(const fs::path& path);

// The process-wide scope used by the server and by path-taking commands.
AssetScope& asset_scope();

}  // namespace qm::service
