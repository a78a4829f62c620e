// vec_snapshot: the in-memory image of vec.f16 that every similarity query reads, and those
// queries (top-k over all live rows or over given rows, a path's vector).
//
// Rows hold the file's own halves, row after row (two bytes a value): the scan widens them as it
// reads, and readers that want floats get a widened copy of a row.
//
// Rows of whole segments that the file held at the open are a read-only view of the file itself
// (its pages shared with the page cache); rows appended since, and the last part-filled segment,
// live in memory of the snapshot's own.
//
// A published snapshot is shared as `shared_ptr<const VecSnapshot>` and never changes; any number
// of threads may query it without locks. Writers (the vector store only) copy the published one
// into a draft, change the draft and publish it. A copy shares everything: row values live in
// append-only segments (a draft writes only rows no published snapshot can see yet), live flags in
// small chunks copied the first time a draft changes them, and the path index is persistent. So a
// draft costs what it changes, never the library, whether or not readers hold the old snapshot.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <oneapi/tbb/task_arena.h>

#include "db/vec/path_index.hpp"
#include "db/vec/similarity_scan.hpp"

namespace qm::db {

class VecSnapshot {
public:
    static constexpr std::size_t kSegmentRows = 1024;

    explicit VecSnapshot(std::size_t dim);  // the empty snapshot

    std::size_t rows() const { return rows_; }
    std::size_t dim() const { return dim_; }
    std::size_t live_rows() const { return live_rows_; }
    bool is_live(std::uint64_t row) const;  // false at or beyond rows()
    std::span<const std::uint16_t> row_halves(std::uint64_t row) const;  // row < rows()
    std::vector<float> row_values(std::uint64_t row) const;              // widened; row < rows()
    // The path the row was appended or opened with; null when none.
    const std::string* path_of_row(std::uint64_t row) const;
    const PathIndex& path_index() const { return paths_; }

    // Best first (hit_before), at most k, over every live row. `pool` spreads a large scan over
    // the data-parallel pool; the hits are the same either way. Query length must equal dim().
    std::vector<SearchHit> top_k(std::span<const float> query, std::size_t k, tbb::task_arena* pool = nullptr) const;
    // As top_k over the given rows in the given order; rows out of range or dead are skipped,
    // a row given twice is listed twice.
    std::vector<SearchHit> top_k_among_rows(std::span<const float> query, std::span<const std::uint64_t> rows,
                                            std::size_t k) const;
    // The widened live row of a path (exact bytes).
    std::optional<std::vector<float>> vector_for_path(std::string_view path) const;
    // The live rows of the paths that have one, in the order of the paths.
    std::vector<std::uint64_t> rows_for_candidate_paths(std::span<const std::string> paths) const;
    // Every live row that has a path, in row order; `values` is widened for the call only.
    void for_each_live_row(const std::function<void(std::uint64_t row, const std::string& path,
                                                    std::span<const float> values)>& f) const;

    // ---- Writer side: only on a draft no reader can see (the vector store holds its file lock).
    // The copy constructor makes a draft of a published snapshot.
    VecSnapshot(const VecSnapshot& other);
    VecSnapshot& operator=(const VecSnapshot&) = delete;

    // Grows to `rows` rows; new rows are dead, and zero unless `zero_values` is false (the
    // caller then writes every new row). Rows beyond the current count may be written only on a
    // draft of the newest snapshot (their segment tail is shared with it). The segments one call
    // adds lie one after another in memory, so rows it adds from a segment boundary are one block
    // (what lets the open read the whole file in place).
    void extend_to(std::size_t rows, bool zero_values = true);
    // Adds `segments` whole segments of dead rows without a path whose values are `values`'s,
    // one segment after another, on a fresh draft that holds whole segments only. Those values
    // are never written (the open's view of the file: read-only memory).
    void extend_with_values(std::shared_ptr<const std::uint16_t[]> values, std::size_t segments);
    // Writable halves of a row that this draft added (at or beyond the rows it was copied with).
    std::uint16_t* new_row_halves(std::uint64_t row);
    // Writable halves of any row: a segment that published snapshots share (or that views the
    // file) is first copied into memory of this draft's own, so they never see the change.
    std::uint16_t* rewritable_row_halves(std::uint64_t row);
    void set_live(std::uint64_t row, bool live);
    // Records the row's own path (path_of_row) without touching the path index; a row below the
    // rows the draft was copied with only after rewritable_row_halves.
    void set_row_path(std::uint64_t row, std::shared_ptr<const std::string> path);
    // Gives a published row another own path (its photo moved): the row's segment takes a copy
    // of its path slots first, since the snapshots this draft was copied from share them.
    void rename_row(std::uint64_t row, std::shared_ptr<const std::string> path);
    // What the path index names for a path whose photo moved away: no row (never live, beyond
    // every row count, dropped by a compaction).
    static constexpr std::uint64_t kNoRow = ~std::uint64_t{0};
    // The open's many rows at once, on a draft that no snapshot was copied from or to yet (all
    // its rows new, dead and without a path): each pair's row gets the pair's path and goes live,
    // a row named twice keeping the later path. Rows must be below rows(). `pool` spreads the
    // work when the rows ascend strictly (the database lists them so); the result is the same.
    // The paths are moved out of the pairs.
    void adopt_rows(std::span<PathIndex::Pair> owners, tbb::task_arena* pool);
    void replace_path_index(PathIndex index) { paths_ = std::move(index); }
    // Maps path -> row in the path index; returns the path's earlier row, if any.
    std::optional<std::uint64_t> assign_path(const std::shared_ptr<const std::string>& path, std::uint64_t row);

private:
    struct Segment {
        Segment(std::shared_ptr<std::uint16_t[]> block, std::uint16_t* values);
        std::shared_ptr<std::uint16_t[]> block;  // the allocation holding `values`, maybe shared with other segments
        std::uint16_t* values;                   // kSegmentRows x dim, written in row order by the newest draft
        std::unique_ptr<std::shared_ptr<const std::string>[]> paths;
    };
    using LiveChunk = std::vector<std::uint8_t>;  // kSegmentRows flags

    std::uint8_t* writable_live_chunk(std::size_t chunk);
    void scan_segments(const float* query, std::size_t first_segment, std::size_t end_segment, TopK& best) const;

    std::size_t dim_;
    std::size_t rows_ = 0;
    std::size_t writable_from_ = 0;  // rows below this belong to published snapshots
    std::size_t live_rows_ = 0;
    std::vector<std::shared_ptr<Segment>> segments_;
    std::vector<std::shared_ptr<LiveChunk>> live_;
    std::vector<bool> live_owned_;  // draft only: chunks this draft copied or made
    std::vector<bool> paths_owned_;  // draft only: segments whose path slots rename_row copied
    std::vector<bool> segment_copied_;  // draft only: segments this draft copied to rewrite rows
    PathIndex paths_;
};

}  // namespace qm::db
