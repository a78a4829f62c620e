// vec_compaction: how vec.f16 is rewritten with only its live rows without ever leaving the
// photo rows pointing at the wrong vectors, whatever moment the process dies at.
//
// The protocol (run by VecStore::compact under the store's file lock):
//   1. the live rows are written to "vec.f16.compact" and synced;
//   2. the library database renumbers vec_row and sets its "compaction pending" flag in one
//      transaction (CompactionJournal::commit_renumbering);
//   3. the temporary file is renamed over vec.f16;
//   4. the flag is cleared.
// At open, resolve_pending_compaction finishes or discards an interrupted run: flag set and the
// temporary file present means step 3 is still due; no flag means the database never saw the
// new numbering, so the temporary file is dropped.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <utility>
#include <vector>

#include "db/vec/vec_file.hpp"
#include "db/vec/vec_snapshot.hpp"
#include "platform/error.hpp"

namespace qm::db {

// old row -> new row for every row that survives, ascending.
using RowMap = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// What compaction needs of the library database; the PhotoLibrary facade provides it over the
// shared connection. Called with the store's file lock held: implementations must never call
// back into the vector store.
class CompactionJournal {
public:
    virtual ~CompactionJournal() = default;
    virtual Result<bool> compaction_pending() = 0;
    // One transaction, all or nothing: every photo whose vec_row is an old row of the map gets its
    // new row; every other photo with vec_row >= 0 gets -1 (its row is gone); the pending flag is set.
    virtual Result<void> commit_renumbering(const RowMap& old_to_new) = 0;
    virtual Result<void> clear_compaction_pending() = 0;
};

std::filesystem::path compact_file_path(const std::filesystem::path& vec_file);

// Finishes or discards a compaction that a crash interrupted; run before vec.f16 is read.
Result<void> resolve_pending_compaction(const std::filesystem::path& vec_file, CompactionJournal& journal);

// Step 1: the snapshot's live rows, in row order, written and synced. The handle stays open
// for reading and writing; after the rename it is the handle of vec.f16. A failed write or sync
// removes the temporary file.
Result<FileHandle> write_compact_file(const VecSnapshot& snapshot, const std::filesystem::path& temp_file);

struct CompactedSnapshot {
    std::shared_ptr<VecSnapshot> snapshot;
    RowMap old_to_new;
};
// The renumbered image of the live rows: values in the old order, paths of dead rows dropped.
CompactedSnapshot build_compacted_snapshot(const VecSnapshot& old);

// Test-only: make the next compaction stop dead at a point, as a kill -9 there would, leaving
// files and journal exactly as they are at that moment.
enum class CompactionCrashPoint { none, while_writing_temp, after_temp_written, after_renumbering, after_swap };
namespace compaction_testing {
void crash_at(CompactionCrashPoint point);
bool should_crash(CompactionCrashPoint point);  // consumes the switch when it matches
}  // namespace compaction_testing

}  // namespace qm::db
