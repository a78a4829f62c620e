// task_runs: the life of an undoable batch run in task_runs and action_log: start it, report
// its progress and end, and take back every tag it added, all or nothing. The lookup of the run
// to undo is find_resumable_task_run (smart_album_rows); the action rows are written by the
// automatic tagging as it adds tags. Times are milliseconds since the Unix epoch (0 before 1970).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "db/sql/library_database.hpp"

namespace qm::db {

using TaskClock = std::chrono::system_clock;

// A run's status, stored as its word ("running", "done", "failed", "cancelled").
enum class TaskRunStatus { running, done, failed, cancelled };
std::string_view task_run_status_word(TaskRunStatus status);

// A new run with status "running"; gives its run_id.
Result<std::int64_t> start_task_run(LibraryDatabase& db, std::string_view task_name, std::string_view agent,
                                    std::int64_t total, TaskClock::time_point now = TaskClock::now());

// done, failed and cancelled end the run and stamp finished_at; running leaves finished_at
// alone. An absent error stores NULL; an unknown run id changes nothing.
Result<void> update_task_run(LibraryDatabase& db, std::int64_t run_id, TaskRunStatus status, std::int64_t cursor,
                             std::int64_t done, std::optional<std::string_view> error,
                             TaskClock::time_point now = TaskClock::now());

// In one transaction: deletes the tag of every "done" action of the run while that tag row is
// still automatic (a tag the user set again by hand stays), marks the actions "rolled_back" and
// the run "cancelled". Gives the number of tag rows deleted; on any error nothing changes.
Result<std::uint64_t> undo_task_run(LibraryDatabase& db, std::int64_t run_id,
                                    TaskClock::time_point now = TaskClock::now());

}  // namespace qm::db
