// row_maintenance: whole-table work on photos that keeps vec_row in step with vec.f16 (row
// numbers for new vectors, renumbering after a compaction, photos whose vector was lost), and the
// reads behind per-folder counts and file sizes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "db/photo_types.hpp"
#include "db/sql/library_database.hpp"
#include "db/vec/vec_compaction.hpp"

namespace qm::db {

// Deletes every photo row (no other table, no vector); answers how many there were, counted in
// the same transaction as the delete so no row written in between goes uncounted.
Result<std::uint64_t> clear_photos(LibraryDatabase& db);
// vec_row = row for each (path, row), all or nothing; returns the number of pairs.
Result<std::uint64_t> set_vec_rows(LibraryDatabase& db, std::span<const std::pair<std::string, std::int64_t>> rows);
Result<std::vector<std::string>> get_all_paths(LibraryDatabase& db);
// One count per folder, in the order given (see count_paths_by_folder); matching runs unlocked.
Result<std::vector<DirCount>> count_paths_under_dirs(LibraryDatabase& db, std::span<const std::string> dirs);
// Nothing when no row has the path.
Result<std::optional<std::int64_t>> get_file_size(LibraryDatabase& db, std::string_view path);
// Photos whose vector was not in vec.f16 at open: has_embedding 0 and vec_row -1, so the vector
// backfill embeds them again. Returns the number of rows changed.
Result<std::uint64_t> mark_embeddings_missing(LibraryDatabase& db, std::span<const std::string> paths);

// A removal in three commits, so that a crash at any point ends in the whole removal: the paths
// are noted (photo_removals) before their vectors die, then their photo rows and notes go in one
// transaction; the database's open drops the rows of notes a crash left behind.
Result<void> note_photo_removals(LibraryDatabase& db, std::span<const std::string> paths);
// Deletes the paths' photo rows and notes; answers the photo rows deleted.
Result<std::uint64_t> drop_removed_photos(LibraryDatabase& db, std::span<const std::string> paths);
// A removal that failed before its rows went: the photos stay, so their notes go.
Result<void> withdraw_photo_removals(LibraryDatabase& db, std::span<const std::string> paths);
// Whether every path is noted for removal (the removal's order, stated where it is kept).
Result<bool> photo_removals_noted(LibraryDatabase& db, std::span<const std::string> paths);

// The compaction journal of the vector store over the photos table and app_kv: the renumbering
// and the pending flag commit in one transaction.
class PhotoRowJournal final : public CompactionJournal {
public:
    static constexpr const char* kPendingKey = "vec.compaction_pending";
    explicit PhotoRowJournal(LibraryDatabase& db) : db_(db) {}
    Result<bool> compaction_pending() override;
    Result<void> commit_renumbering(const RowMap& old_to_new) override;
    Result<void> clear_compaction_pending() override;

private:
    LibraryDatabase& db_;
};

}  // namespace qm::db
