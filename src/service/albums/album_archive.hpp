// album_archive: an album as one archive file (its images plus manifest.json, stored entries) and
// back. Export writes to a temp name beside the target, renamed over it only when the archive is
// whole; import unpacks into imported_albums/<album name> under the data folder, keeps only image
// files, flattens entry names to base names, skips link entries, caps entry and total sizes, refuses
// entries that overlap (so what one import writes never exceeds the archive's size), and
// gives two entries of one name distinct files ("a.jpg", "a (2).jpg"). An import that fails
// leaves the album folder as it was: every photo is extracted under a temp name before any takes
// its own. Both block on file I/O.
// The text-file pair carries the web UI's own album documents unchanged.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.hpp"
#include "records/folder_records.hpp"
#include "service/library/scope/photo_scope.hpp"

namespace qm::service {

namespace fs = std::filesystem;

struct AlbumExportRequest {
    fs::path target;
    std::string album_name;
    std::vector<std::string> photo_paths;
    std::optional<std::string> cover;
};

// The manifest's size limit and an import's limits per entry and over all entries.
inline constexpr std::uint64_t kManifestMaxBytes = 1u << 20;
inline constexpr std::uint64_t kImportEntryMaxBytes = 512ull << 20;
inline constexpr std::uint64_t kImportTotalMaxBytes = 8ull << 30;

// The photos the export would store, in archive order (duplicates and empty texts dropped, the
// cover appended when it is not listed): what a caller checks before the export reads them.
std::vector<std::string> album_export_sources(const std::vector<std::string>& photo_paths,
                                              const std::optional<std::string>& cover);

// The manifest's time form: RFC 3339 in UTC with "+00:00", the fraction of the second in 3, 6
// or 9 digits as it needs (none when whole), whatever the process's time zone.
std::string rfc3339_utc(std::chrono::system_clock::time_point when);

Result<AlbumExportResult> write_album_zip(const AlbumExportRequest& request);
// The same once every photo it would read that exists lies inside `scope` (the first one outside
// answers the scope's refusal and nothing is written); a missing one is left to the export,
// which counts it as skipped.
Result<AlbumExportResult> write_album_zip(const AlbumExportRequest& request, const ScopeCheck& scope);
// `imported_root` is the data folder's imported_albums.
Result<ImportedAlbum> read_album_zip(const fs::path& archive, const fs::path& imported_root);

// Whole-file UTF-8 text; the write replaces the target only when complete.
Result<void> save_text_file(const fs::path& path, std::string_view data);
Result<std::string> load_text_file(const fs::path& path);

}  // namespace qm::service
