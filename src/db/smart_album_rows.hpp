// smart_album_rows: writes of the smart_albums table, and the lookup of the newest task run
// whose actions can still be undone. Reads of smart albums and the life of task runs live in
// their own modules.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/relational_db.hpp"

namespace qm::db {

// created_at is now in seconds since the Unix epoch, with its fraction; the cover starts empty.
// An id that exists already fails.
Result<void> create_smart_album(RelationalDb& db, std::string_view id, std::string_view name, std::string_view icon,
                                std::string_view rule_json, bool is_preset);
// An id without a row succeeds and changes nothing (both).
Result<void> delete_smart_album(RelationalDb& db, std::string_view id);
Result<void> set_smart_album_cover(RelationalDb& db, std::string_view id, std::string_view cover);

struct TaskRun {
    std::int64_t run_id = 0;
    std::string status;
    std::int64_t total = 0;
    std::int64_t done = 0;
    bool operator==(const TaskRun&) const = default;
};

// The newest run of the task that is not cancelled and still has an action with status "done".
Result<std::optional<TaskRun>> find_resumable_task_run(RelationalDb& db, std::string_view task_name);

}  // namespace qm::db
