// smart_album_rows: the rows of the smart_albums table (read back as SmartAlbumRow, without
// is_preset), and the lookup of the newest task run whose actions can still be undone. The life
// of task runs lives in its own module.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/sql/library_database.hpp"
#include "records/search_records.hpp"

namespace qm::db {

// created_at is now in seconds since the Unix epoch, with its fraction; the cover starts empty.
// An id that exists already fails.
Result<void> create_smart_album(LibraryDatabase& db, std::string_view id, std::string_view name, std::string_view icon,
                                std::string_view rule_json, bool is_preset);
// An id without a row succeeds and changes nothing (both).
Result<void> delete_smart_album(LibraryDatabase& db, std::string_view id);
Result<void> set_smart_album_cover(LibraryDatabase& db, std::string_view id, std::string_view cover);
// Nothing when no album has the id.
Result<std::optional<SmartAlbumRow>> get_smart_album(LibraryDatabase& db, std::string_view id);
// Newest first by created_at (fractions order albums of the same second).
Result<std::vector<SmartAlbumRow>> list_smart_albums(LibraryDatabase& db);
// Gives the preset rows whose rule is still exactly `old_rule` the rule `new_rule` and an empty
// cover (the old cover may not match the new rule); a user's own album, and a preset holding
// any other rule, keep theirs, so running it again changes nothing. Answers the rows changed.
Result<std::uint64_t> replace_preset_rule(LibraryDatabase& db, std::string_view old_rule, std::string_view new_rule);

struct TaskRun {
    std::int64_t run_id = 0;
    std::string status;
    std::int64_t total = 0;
    std::int64_t done = 0;
    bool operator==(const TaskRun&) const = default;
};

// The newest run of the task that is not cancelled and still has an action with status "done".
Result<std::optional<TaskRun>> find_resumable_task_run(LibraryDatabase& db, std::string_view task_name);

}  // namespace qm::db
