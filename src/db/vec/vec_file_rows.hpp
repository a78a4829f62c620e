// vec_file_rows: the vector file's rows into a fresh snapshot at open: its whole segments viewed
// in place (sharing the page cache), the rest read into memory in pieces, over the
// data-parallel pool when the read is large.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>

#include <oneapi/tbb/task_arena.h>

#include "db/vec/vec_file.hpp"
#include "db/vec/vec_snapshot.hpp"
#include "platform/error.hpp"

namespace qm::db {

// The file's rows of whole segments, as one read-only view of the file read in up front: the
// open then costs what mapping cached pages costs, and the rows share the page cache rather than
// holding a copy of it. A snapshot takes from the view only rows below both the file's and the
// database's row count; appends write at or past the database's count, and compaction writes a
// new file, so the bytes under those rows never change. Empty when the file holds no whole
// segment or cannot be viewed; its rows are then read into memory.
struct ViewedFileRows {
    std::shared_ptr<const std::uint16_t[]> values;
    std::size_t rows = 0;  // whole segments

    // The viewed rows a snapshot of `snapshot_rows` rows takes: its whole segments among them.
    std::size_t taken_by(std::size_t snapshot_rows) const {
        return std::min(rows, snapshot_rows) / VecSnapshot::kSegmentRows * VecSnapshot::kSegmentRows;
    }
};

// The whole segments of the file's first `file_rows` rows, viewed and read in; empty (with a
// warning) when they cannot be viewed.
ViewedFileRows view_whole_segments(const FileHandle& file, const std::filesystem::path& path, std::size_t dim,
                                   std::size_t file_rows, tbb::task_arena* pool);

// A fresh draft of `rows` rows, all dead and without a path: the viewed rows among them are the
// file's, the values of the rest the read fills.
std::shared_ptr<VecSnapshot> fresh_snapshot(std::size_t dim, std::size_t rows, const ViewedFileRows& viewed);

// Fills the rows of a fresh draft past its viewed ones: up to `backed` the file's, the rest zero.
// The time since `started` (the view included) goes into `ms`.
Result<void> fill_snapshot(const FileHandle& file, VecSnapshot& snapshot, const ViewedFileRows& viewed,
                           std::size_t backed, tbb::task_arena* pool, std::chrono::steady_clock::time_point started,
                           float& ms);

}  // namespace qm::db
