// photo_library: the photo library as one store: photo rows in the library database and their vectors
// in vec.f16, linked by photos.vec_row.
//
// Writes go vectors (synced), then photo rows with their vec_row in one commit; removal goes vectors first (marked dead, and
// compacted when a fifth of the file is dead, the store renumbering vec_row through the database
// journal), then photo rows. One facade-wide writer lock orders add, delete and the compaction
// a delete runs, so no append can land between a compaction and its renumbering. The facade never
// holds the connection lock while it calls the vector store. Searches score on one snapshot and
// resolve their hits through that same snapshot.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "db/photo_states.hpp"
#include "db/photo_types.hpp"
#include "core/vector_math.hpp"
#include "db/sql/library_database.hpp"
#include "db/vec/vec_snapshot.hpp"
#include "db/vec/vec_store.hpp"

namespace qm::db {

using core::kEmbeddingDim;
// app_kv: the identity of the image model that made the library's vectors, and "1" while they
// are being made again after a change of model.
inline constexpr std::string_view kVectorModelKey = "vectors.image_model";
inline constexpr std::string_view kVectorsRemakingKey = "vectors.remaking";

struct SearchResult {
    std::string path;
    float distance = 0;  // 1 - score: 0 same direction as the query, 2 opposite
    PhotoMeta meta;        // empty texts and zeros when the photo row is gone
};

class PhotoLibrary {
public:
    using DbCell = std::function<LibraryDatabase*()>;                   // null while unset
    using StoreCell = std::function<std::shared_ptr<VecStore>()>;  // null while unset

    // Over read_db and the process-wide vector store.
    static PhotoLibrary& shared();
    PhotoLibrary(DbCell db, StoreCell store) : db_(std::move(db)), store_(std::move(store)) {}

    // Best first, at most k; the query must have 512 values.
    Result<std::vector<SearchResult>> search(std::span<const float> query, std::size_t k);
    // The hits' photos with their metadata, in hit order, resolved through `snapshot`: the one that
    // scored them. Hits whose row has no path there are dropped.
    Result<std::vector<SearchResult>> hits_to_results(std::span<const SearchHit> hits, const VecSnapshot& snapshot);
    // Every live row that has a path, in row order.
    Result<std::vector<std::pair<std::string, std::vector<float>>>> all_vectors();

    Result<std::unordered_set<std::string>> load_known_image_ids();
    // Which of these paths the library holds, with their stored mtimes (db/photo_states).
    Result<KnownPhotos> known_or_changed(std::span<const std::string> paths);
    Result<std::vector<std::string>> paths_pending_embedding();
    Result<std::vector<DirCount>> count_photos_under_dirs(std::span<const std::string> dirs);

    // Appends the embeddings of the records with has_embedding and 512 finite values (synced),
    // then upserts every record with vec_row at its new row in one commit (a re-embedded photo's
    // old row dies); a record without such a vector is written pending. When the vectors or the
    // commit do not land, the error comes back and the database is as before: the batch's new
    // photos absent or pending, a re-embedded photo on its old row.
    // A pending photo whose row was retired (remake_vectors) gets its vector written over that
    // row instead, claimed in the same commit.
    Result<void> add_photos(std::span<const PhotoRecord> records);
    // Upserts rows that have no vector yet (listable before their embedding), on the library's
    // own connection; no vector store needed. An existing row keeps its vec_row.
    Result<void> add_light_rows(std::span<const PhotoRecord> rows);
    // Marks the photos' vector rows dead (compacting when due), then deletes their photo rows.
    // Derived rows (tags, albums, ...) are the caller's: delete_photo_derived_rows.
    Result<void> delete_photos(std::span<const std::string> paths);
    // Photos renamed or moved keep everything: their rows take the new paths in one transaction
    // (db/photo_rekey), then their vectors follow without a new row (a vector store not open
    // yet reads the new paths when it opens). Answers the moves that had a photo.
    Result<std::vector<PhotoMove>> move_photos(std::span<const PhotoMove> moves);
    // Empties the library: every photo row (counted in the deleting transaction), then every
    // vector, the file compacted to none. Derived rows stay. Answers the former row count. A kill
    // after the rows went leaves vectors that the next open finds unowned, hence dead.
    Result<std::uint64_t> clear_all();
    // Removes, like delete_photos, every photo whose path lies below `dir`: the path's key form
    // (core::normalize_path, case kept) begins with the folder's key form and "/". Answers the
    // removed paths as stored.
    Result<std::vector<std::string>> delete_by_dir_prefix(std::string_view dir);
    // has_embedding 0 where vec_row < 0; returns the rows changed.
    Result<std::uint64_t> repair();
    // Which image model made the vectors (kVectorModelKey); none before one was recorded.
    Result<std::optional<std::string>> vector_model();
    Result<void> record_vector_model(std::string_view model);
    // Another model: records it and, in the same transaction, sets every photo pending with its
    // row kept; then retires those rows (no query is scored against the old model's vectors).
    // The backfill writes each new vector over its photo's row, so vec.f16 does not grow; no
    // compaction runs meanwhile. Answers the photos marked.
    Result<std::uint64_t> remake_vectors(std::string_view model);
    // Vectors are being made again (remembered across restarts) until finish_remaking_vectors.
    bool remaking_vectors();
    Result<void> finish_remaking_vectors();
    // Keeps the lowest id of every path stored more than once; returns the rows deleted. The
    // vectors of the deleted rows that no kept row shares die with them, in the same writer step.
    Result<std::uint64_t> dedup_image_records();

private:
    Result<LibraryDatabase*> database() const;
    Result<std::shared_ptr<VecStore>> vectors() const;
    Result<void> delete_photos_locked(LibraryDatabase& db, std::span<const std::string> paths);  // writer_ held

    DbCell db_;
    StoreCell store_;
    std::mutex writer_;  // add, delete and their compaction, one at a time
    std::atomic<int> remaking_{-1};  // -1: not read from the database yet
};

// Opens data_dir/vec.f16 in line with the database's photo rows (finishing an interrupted
// compaction first); photos whose vector is missing from the file get has_embedding 0 and
// vec_row -1 so the backfill embeds them again.
Result<std::shared_ptr<VecStore>> open_vector_store(LibraryDatabase& db, const std::filesystem::path& data_dir);

// The same, then published as the process-wide store (the model service's start-up load).
Result<std::shared_ptr<VecStore>> open_shared_vector_store(LibraryDatabase& db, const std::filesystem::path& data_dir);

}  // namespace qm::db
