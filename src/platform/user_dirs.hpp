// user_dirs: the user's well-known folders as the desktop names them: the home folder (the
// profile) and the Pictures, Desktop, Download and Documents entries of user-dirs.dirs
// ($XDG_CONFIG_HOME, else ~/.config). A missing entry, or one that names the home folder itself
// (how xdg-user-dirs switches a folder off), is absent. Paths are not checked to exist.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace qm::platform {

namespace fs = std::filesystem;

struct KnownFolders {
    std::optional<fs::path> profile, pictures, desktop, downloads, documents;
};

// The entries of a user-dirs.dirs text: lines `XDG_<NAME>_DIR="$HOME/..."` or `="/..."`, with
// backslash escapes inside the quotes; any other form of line is ignored.
KnownFolders parse_user_dirs(std::string_view text, const fs::path& home);
// `home` empty: $HOME when absolute, else the passwd entry's; no home, no folders.
KnownFolders known_folders(const fs::path& home = {});

}  // namespace qm::platform
