// source_status: the status record of each source folder (the source_dirs rows): the UI's
// reports, the back end's refreshes from real counts after indexing work, the start-up heal of
// words outside the vocabulary, removal, and the listing the UI reads. Folder keys keep their
// letter case (Linux paths are case-sensitive): only separators and trailing slashes are unified.
// A sub-folder of a recorded folder never gets a record of its own; recording a parent removes
// its sub-folders' records. Writers never fail to their callers (problems are logged); every
// database step takes the shared connection for one statement. `db` null = not open yet.
// Every change is sent to the window as kSourcesChangedEvent, whoever made it: a run the UI did
// not start (the start-up resume, the automatic indexer, a command) still shows its outcome.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/sql/library_database.hpp"
#include "platform/data_dirs.hpp"
#include "platform/error.hpp"
#include "records/bridge_store_records.hpp"
#include "records/json_codec.hpp"

namespace qm::service {

// Folder keys are core::normalize_source_key's (path_rules).
bool is_strict_subfolder(std::string_view a, std::string_view b);  // a strictly inside b, by keys
// The status words of a folder's record. The record keeps the word as reported or stored; its
// reader decides by the state the word names (none: a word outside the vocabulary).
enum class SourceState { pending, scanning, embedding, done, error };
inline std::span<const std::string_view> json_words(json::Tag<SourceState>) {
    static constexpr std::string_view words[] = {"pending", "scanning", "embedding", "done", "error"};
    return words;
}
std::optional<SourceState> source_state_of(std::string_view word);
// A state of a run that did not finish: scanning, embedding, or the earlier layout's "stopped".
bool unfinished_status(std::string_view word);

// Sent after each stored change, with every record as sync_get_sources answers them; changes
// are sent in the order they were stored, so the last event holds what is stored.
inline constexpr std::string_view kSourcesChangedEvent = "bridge:sync-changed:sources";

struct SourceCounts {
    std::uint64_t total = 0;       // images on disk
    std::uint64_t indexed = 0;     // library rows under the folder
    std::uint64_t thumbnails = 0;  // images whose thumbnail exists
    std::optional<std::uint64_t> skipped_non_utf8;  // passed over for their names; none: not walked
};
// Whether the UI has reported `dir` scanning or embedding since this process started (by key).
bool reported_scanning_this_run(std::string_view dir);

// "done" for an empty folder; "scanning" / "embedding" while thumbnails / rows lag by more than 50.
std::string status_from_counts(const SourceCounts& c);

using ThumbnailPathFor = std::function<std::string(std::string_view photo_path)>;
// (total, thumbnails) of the photos under `dir` as the indexer's own walk finds them
// (visit_folder_photos: the excluded sub-folders skipped, each file once per route). A missing folder
// gives (0, 0).
std::pair<std::uint64_t, std::uint64_t> count_source_images(const std::filesystem::path& dir,
                                                            const std::set<std::string>& excluded,
                                                            const ThumbnailPathFor& thumbnail_path_for);
// The three counts of a configured folder (its exclusions from config.json in `config_dir`, the
// data folder's thumbnails).
SourceCounts compute_source_counts(db::LibraryDatabase* db, std::string_view dir,
                                   const std::filesystem::path& config_dir = platform::config_dir());

struct SourceReport {
    std::string dir;
    std::string status;
    std::optional<std::uint64_t> total, indexed, thumbnails;
    std::optional<std::string> error;
    std::optional<bool> stopped_manually;
    std::optional<std::uint64_t> skipped_non_utf8;  // a walk's count; none: the stored one stays
};

// Stores one record by the rules of the status book-keeping (stopped flag and last scan time
// derived, sub-folders' rows removed).
void record_source_status(db::LibraryDatabase* db, const SourceReport& report);
// The UI's report: a word outside the vocabulary, or "done"/"error" without counts, is replaced
// by the real counts.
void update_source_status(db::LibraryDatabase* db, const SourceReport& report);
// The UI's report, checked first: `dir` must name a configured source folder (config.json's
// image_dirs, by key) or an existing folder below one, with no "." or ".." step and no NUL; anything else
// is refused as invalid_argument and nothing is stored. Then as update_source_status.
Result<void> report_source_status(db::LibraryDatabase* db, const SourceReport& report);
Result<void> report_source_status(db::LibraryDatabase* db, const SourceReport& report,
                                  const std::vector<std::string>& source_dirs);
// After indexing work: counts the folder; "error" when the run ended in error (hint), else the
// counts' word. Answers the word recorded.
std::string refresh_source_status(db::LibraryDatabase* db, std::string_view dir, SourceState hint,
                                  std::optional<std::string> error, std::optional<bool> stopped_manually);
// A clean stop of the automatic indexer: "done" without a walk (the counts stored, the photos
// indexed counted again). What it had not taken in yet is the next start's to find; a word of
// the count rule left here would read as an interrupted scan and have the folder walked again.
void settle_source_done(db::LibraryDatabase* db, std::string_view dir);
// After photos left these folders on disk (a delete to the Trash): each whose record reads
// "done" is counted again, so its totals say what the disk holds; a folder under a run is left
// to the run's own refresh, and one without a record gets none.
void refresh_done_folders(db::LibraryDatabase* db, const std::vector<std::string>& dirs);
// After the folder's exclusions changed: its record (found by key) is counted again with the
// exclusions of `config_dir`, keeping its word, stop flag, last scan time and error, so the
// counts agree with the photos listed before the next walk. A folder without a record gets none.
void recount_source_record(db::LibraryDatabase* db, std::string_view dir,
                           const std::filesystem::path& config_dir = platform::config_dir());
void remove_source_status(db::LibraryDatabase* db, std::string_view dir);
// Rewrites stored words outside the vocabulary from the stored counts; answers how many.
std::uint64_t heal_source_status_vocabulary(db::LibraryDatabase* db);
// Every row as stored, with the photos its folder's last walk passed over for names that are
// not valid UTF-8 (skipped_non_utf8, kept with the row until the next walk counts again) and
// whether its folder is there now (reachable: source_folder_reachable, an empty folder counting
// as away while the row says the library holds photos of it).
// "read_db not initialized" while the database is not open.
Result<SourceStatuses> list_sources(db::LibraryDatabase* db);
// Sends kSourcesChangedEvent when a folder came or went (a drive plugged in or out, a folder
// moved away or back) since the records were last listed; nothing when none did. Called now and
// then: nothing on disk says when a drive goes.
void announce_reach_changes(db::LibraryDatabase* db);

}  // namespace qm::service
