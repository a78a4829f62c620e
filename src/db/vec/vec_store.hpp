// vec_store: the vector file vec.f16 beside the library database (row r = dim little-endian
// halves at byte r * dim * 2, no header) and its published snapshot.
//
// One writer at a time (append, mark_rows_deleted, compact: each holds the file lock for its
// whole run; lock order file lock, row counter, snapshot slot). Readers take current_snapshot()
// and never block writers; a snapshot they hold never changes. The database's vec_row column is
// kept in step by the PhotoLibrary facade: append (synced) first, then the photo rows with
// vec_row = first + i in one commit.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <oneapi/tbb/task_arena.h>

#include "db/vec/vec_compaction.hpp"
#include "db/vec/vec_file.hpp"
#include "db/vec/vec_snapshot.hpp"
#include "platform/error.hpp"

namespace qm::db {

// One photo row as the open needs it (load_vec_rows of the library database).
struct VecRowEntry {
    std::string path;
    std::int64_t vec_row = -1;  // -1: no row
    bool has_embedding = false;
};

// A photo path and the vector row its photo row names.
struct PathRow {
    std::string path;
    std::uint64_t row = 0;
};

// A photo file renamed or moved: its path before and after.
struct PhotoMove {
    std::string from;
    std::string to;
    bool operator==(const PhotoMove&) const = default;
};

// One vector to append and the photo it belongs to.
struct VecAppend {
    std::string_view path;
    std::span<const float> vector;
};

// A vector written over a row that is dead (its photo's earlier vector retired), for that photo.
struct VecReplace {
    std::uint64_t row = 0;
    std::string_view path;
    std::span<const float> vector;
};

struct VecStoreOptions {
    std::shared_ptr<CompactionJournal> journal;  // required: resolves and records compactions
    tbb::task_arena* pool = nullptr;             // the data-parallel pool, for the read of large files
};

class VecStore;

struct OpenedVecStore {
    std::shared_ptr<VecStore> store;
    // Photos that claim an embedding whose row is not wholly in the file (short or lost vec.f16),
    // or that name no row (stopped between their photo row and its row number). Their rows open
    // dead; the caller sets has_embedding 0 and vec_row -1 so the backfill re-embeds them.
    std::vector<std::string> paths_without_vector;
};

class VecStore {
public:
    static constexpr const char* kFileName = "vec.f16";

    // Brings data_dir/vec.f16 in line with the database's rows (the database wins on the row
    // count). Finishes an interrupted compaction first. dim must be positive. The entries' paths
    // become the snapshot's own (kept where they are, neither copied nor moved): pass the rows
    // just read from the database.
    // VecStoreOpening::begin then finish, with no wait in between.
    static Result<OpenedVecStore> open(const std::filesystem::path& data_dir, std::size_t dim,
                                       std::vector<VecRowEntry> entries, VecStoreOptions options);

    // Writes the vectors as rows first, first + 1, ... (synced to the disk) and publishes them
    // live; returns first (0 for an empty batch). A failed write or sync publishes nothing. Vectors must have dim finite values. A path that already has a live
    // row gets the new row and its old row becomes dead.
    Result<std::uint64_t> append(std::span<const VecAppend> batch);
    // Writes each vector over its row in place and publishes the rows live for their paths (a
    // path's other live row dies): the file keeps its size. Every row must be below
    // total_rows(), dead, and free for the path (no path recorded, or the same one); vectors
    // must have dim finite values. All or nothing: on an error nothing is published (rows whose
    // bytes were written stay dead, as the next open has them).
    Result<void> replace(std::span<const VecReplace> batch);
    // Rows out of range or already dead are ignored.
    void mark_rows_deleted(std::span<const std::uint64_t> rows);
    // Marks `dead` rows dead and points each owner's path at its row (live again if it was dead),
    // as one published snapshot: what the next open builds once the database names only those
    // rows, so no reader sees a photo lose its vector between the two steps. An owner row out of
    // range, or recorded for another path, is left alone.
    void retire_and_repoint(std::span<const std::uint64_t> dead, std::span<const PathRow> owners);
    // Photos moved to new paths keep their rows: each `from`'s live row takes `to` as its own
    // path and index entry, and `from` names no row any more, as one published snapshot (moves
    // may chain or swap). A `from` without a live row of its own is left alone. Answers the rows
    // that moved. The file is not touched: the database's paths rebuild the same at the next open.
    std::size_t move_paths(std::span<const PhotoMove> moves);
    // Dead rows make up at least a fifth of the file.
    bool should_compact() const;
    // Rewrites the file with only its live rows, renumbered 0..n-1 in their old order, and has the
    // journal renumber the database in step (see vec_compaction.hpp). Returns old -> new.
    Result<RowMap> compact();

    // Any thread; never empty while the store has rows.
    std::shared_ptr<const VecSnapshot> current_snapshot() const;

    const std::filesystem::path& path() const { return path_; }
    std::size_t dim() const { return dim_; }
    std::uint64_t total_rows() const;
    std::uint64_t deleted_rows() const { return deleted_rows_.load(); }
    // Opened from a data folder that cannot be written: append and compact refuse (io) with a
    // text that says so; search and every read work on what the file holds.
    bool read_only() const { return read_only_.has_value(); }

    VecStore(std::filesystem::path path, std::size_t dim, FileHandle file, std::shared_ptr<CompactionJournal> journal,
             std::shared_ptr<const VecSnapshot> snapshot, std::uint64_t deleted_rows);

private:
    friend class VecStoreOpening;
    void publish(std::shared_ptr<const VecSnapshot> snapshot);
    std::unexpected<Error> refuse_write() const;

    const std::filesystem::path path_;
    const std::size_t dim_;
    const std::shared_ptr<CompactionJournal> journal_;

    mutable std::mutex file_mutex_;  // the writer lock
    FileHandle file_;
    bool swap_incomplete_ = false;  // a compaction renumbered the database but could not swap the file in
    std::optional<std::string> read_only_;  // why the file could not be opened for writing; set once at open

    mutable std::mutex counter_mutex_;
    std::uint64_t total_rows_ = 0;  // rows handed out, dead ones included

    mutable std::shared_mutex snapshot_mutex_;
    std::shared_ptr<const VecSnapshot> snapshot_;

    std::atomic<std::uint64_t> deleted_rows_{0};
};

// VecStore::open in two steps, so that the file is read on the pool while the caller reads the
// database's rows: begin finishes an interrupted compaction and starts the read, finish takes
// the rows and opens what VecStore::open opens with them. Dropping an opening unfinished waits
// for its read.
class VecStoreOpening {
public:
    static Result<VecStoreOpening> begin(const std::filesystem::path& data_dir, std::size_t dim,
                                         VecStoreOptions options);
    Result<OpenedVecStore> finish(std::vector<VecRowEntry> entries) &&;

    VecStoreOpening(VecStoreOpening&&) noexcept;
    VecStoreOpening& operator=(VecStoreOpening&&) = delete;
    ~VecStoreOpening();

private:
    struct State;
    explicit VecStoreOpening(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// The process-wide store: set once by the model service after its open, never replaced.
Result<std::shared_ptr<VecStore>> current_vec_store();
bool set_current_vec_store(std::shared_ptr<VecStore> store);  // false when already set

}  // namespace qm::db
