// photo_file_facts: what the inspector and the context menu show and do with one photo's file:
// its size (the library's stored size, else the file's), its creation and modification times,
// showing it in the file manager and opening it with the desktop's default program. Paths pass
// the shell's scope check first; the openers are the shell's (GIO, FileManager1), never a
// command line. Blocks its thread briefly.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "db/sql/library_database.hpp"
#include "platform/error.hpp"
#include "records/folder_records.hpp"
#include "service/library/scope/photo_scope.hpp"

namespace qm::service {

// The stored size when above 0, else the file's length when the path is in scope, else 0.
std::uint64_t photo_file_size(db::LibraryDatabase* database, const ScopeCheck& check, const std::string& path);
// Fails with the system's text (links followed); a time before 1970, or a creation time the
// file system does not keep, is null.
Result<PhotoFileTimes> photo_file_times(const ScopeCheck& check, const std::string& path);

struct ShellOpener {
    std::function<Result<void>(const std::string& path)> open;    // default program / the folder itself
    std::function<Result<void>(const std::string& path)> reveal;  // the file manager, item selected
};
// A regular file with a photo extension, in scope.
Result<void> open_image(const ScopeCheck& check, const ShellOpener& opener, const std::string& path);
// Any file or folder in scope: a folder (not a link to one) opens itself, anything else is shown
// selected in its folder.
Result<void> open_in_explorer(const ScopeCheck& check, const ShellOpener& opener, const std::string& path);

}  // namespace qm::service
