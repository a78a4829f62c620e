// task_queue_parts: what the task queue's own source files share: removing a task row with its
// tags. Nothing else includes it.
#pragma once

#include <cstdint>

#include "platform/error.hpp"

struct sqlite3;

namespace qm::core::task_rows {

// Deletes task `id` and its tags.
Result<void> delete_task(sqlite3* db, std::int64_t id);

}  // namespace qm::core::task_rows
