// asset_scope: the files the web UI may read through the asset endpoint and that
// path-taking commands may touch: the library's source folders, the data folder's
// thumbnail and preview caches, and paths a native dialog returned in this run.
// Both sides are compared after realpath (links and ".." resolved), so a link that
// leads out of a root is outside, with one exception: the walk follows folder links,
// so a library photo reached through one (the path as given an indexed photo, with no
// "." or ".." component, resolving to a regular file) is inside wherever the link
// leads. A private folder (the data folder, which a home folder as a source holds) is outside
// whatever the roots are, except the folders below it that the page loads from. Thread-safe.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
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
    void set_root_source(RootSource source);
    void set_library_photo(LibraryPhoto is_photo);
    void allow_dialog_path(const fs::path& path);  // a file, or a folder with its contents
    // Nothing at or below `dir` is inside, except at or below one of `open`; both are resolved
    // at each check (a cache folder may be made later).
    void keep_private(const fs::path& dir, std::vector<fs::path> open);

    // The resolved path when it lies inside the scope; otherwise an error naming it.
    Result<fs::path> check(const fs::path& path) const;
    // The same for a file that may not exist yet (a save target): its folder is resolved
    // and the name kept; a name that is itself a link is refused.
    Result<fs::path> check_new_file(const fs::path& path) const;
    // A file path that a native dialog itself returned in this run (an existing file, or a save
    // target beside a resolved folder); a folder's contents or a library path do not count.
    Result<fs::path> check_dialog_file(const fs::path& path) const;

private:
    mutable std::mutex mutex_;
    std::vector<fs::path> roots_;   // as given
    std::vector<fs::path> dialog_;  // resolved (a save target: resolved folder + name)

    struct PrivateFolder {
        fs::path dir;
        std::vector<fs::path> open;
    };
    std::vector<PrivateFolder> private_;

    bool inside(const fs::path& real) const;
    bool kept_private(const fs::path& real) const;
    bool library_photo(const fs::path& path, const fs::path& real) const;
    RootSource source_;
    LibraryPhoto is_photo_;
};

// The system reads a path up to its first NUL: a path that holds one would be checked, and
// opened, as a shorter path than the one asked for. No check admits it.
bool holds_nul(const fs::path& path);

// The process-wide scope used by the server and by path-taking commands.
AssetScope& asset_scope();

}  // namespace qm::service
