#include "db/vec/vec_file_rows.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cassert>
#include <cstring>
#include <mutex>
#include <optional>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>

#include "core/log/logger.hpp"
#include "core/parallel_join.hpp"

namespace qm::db {

namespace {

constexpr std::string_view kLog = "quillmere_lib::db::vec_store";
// From this many bytes the read is spread over the data-parallel pool, in pieces of kReadPiece.
constexpr std::size_t kParallelReadBytes = 64u << 20;
constexpr std::size_t kReadPiece = 8u << 20;

// The file's little-endian halves become the snapshot's values as they are.
static_assert(std::endian::native == std::endian::little);

// Runs `piece(offset, bytes)` over [0, bytes) in pieces of kReadPiece, on the pool when large;
// the first error wins and stops the pieces not yet begun.
template <typename Piece>
Result<void> for_each_read_piece(std::size_t bytes, tbb::task_arena* pool, Piece&& piece) {
    if (bytes < kParallelReadBytes || pool == nullptr) return bytes == 0 ? Result<void>{} : piece(0, bytes);
    const std::size_t pieces = (bytes + kReadPiece - 1) / kReadPiece;
    std::mutex error_mutex;
    std::optional<Error> first_error;
    std::atomic<bool> failed{false};
    core::ParallelJoin join;
    pool->execute([&] {
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, pieces, 1), join.task([&](const tbb::blocked_range<std::size_t>& range) {
            for (std::size_t p = range.begin(); p != range.end(); ++p) {
                if (failed.load(std::memory_order_relaxed)) return;
                const std::size_t at = p * kReadPiece;
                if (auto done = piece(at, std::min(kReadPiece, bytes - at)); !done) {
                    std::lock_guard lock(error_mutex);
                    if (!first_error) first_error = done.error();
                    failed = true;
                }
            }
        }));
    });
    join.joined();
    if (first_error) return std::unexpected(*first_error);
    return {};
}

Result<void> read_piece(const FileHandle& file, std::uint8_t* out, std::size_t bytes, std::uint64_t offset) {
    auto got = file.read_at(out, bytes, offset);
    if (!got) return std::unexpected(got.error());
    if (*got != bytes) return fail_text("文件在读取中变短");
    return {};
}

// Fills rows [from, rows) of a fresh draft whose rows from `from` on are one block: up to
// `backed` straight from the file's bytes, the rest zero.
Result<void> read_rows(const FileHandle& file, VecSnapshot& snapshot, std::size_t from, std::size_t backed,
                       std::size_t rows, tbb::task_arena* pool) {
    if (rows == from) return {};
    assert(from <= backed && backed <= rows);
    const std::size_t row_bytes = snapshot.dim() * sizeof(std::uint16_t);
    auto* base = reinterpret_cast<std::uint8_t*>(snapshot.new_row_halves(from));
    assert(reinterpret_cast<std::uint8_t*>(snapshot.new_row_halves(rows - 1)) == base + (rows - 1 - from) * row_bytes);
    const std::size_t bytes = (backed - from) * row_bytes;
    std::memset(base + bytes, 0, (rows - backed) * row_bytes);
    return for_each_read_piece(bytes, pool, [&](std::size_t at, std::size_t n) {
        return read_piece(file, base + at, n, from * row_bytes + at);
    });
}

}  // namespace

ViewedFileRows view_whole_segments(const FileHandle& file, const std::filesystem::path& path, std::size_t dim,
                             std::size_t file_rows, tbb::task_arena* pool) {
    const std::size_t rows = file_rows / VecSnapshot::kSegmentRows * VecSnapshot::kSegmentRows;
    if (rows == 0) return {};
    const std::size_t bytes = rows * dim * sizeof(std::uint16_t);
    auto view = map_file_view(file, bytes);
    if (!view) {
        log::warn(kLog, "[VecStore] 无法映射 {}，改为读入内存: {}", path.string(), view.error().message);
        return {};
    }
    const std::uint8_t* const base = view->get();
    if (auto read = for_each_read_piece(bytes, pool, [&](std::size_t at, std::size_t n) { return read_in_view(base + at, n); });
        !read) {
        log::warn(kLog, "[VecStore] 映射 {} 后读入失败，改为读入内存: {}", path.string(), read.error().message);
        return {};
    }
    return {std::shared_ptr<const std::uint16_t[]>(*view, reinterpret_cast<const std::uint16_t*>(base)), rows};
}

// A fresh draft of `rows` rows, all dead and without a path: the viewed rows among them are the
// file's, the values of the rest the read fills.
std::shared_ptr<VecSnapshot> fresh_snapshot(std::size_t dim, std::size_t rows, const ViewedFileRows& viewed) {
    auto snapshot = std::make_shared<VecSnapshot>(dim);
    if (const std::size_t taken = viewed.taken_by(rows); taken > 0)
        snapshot->extend_with_values(viewed.values, taken / VecSnapshot::kSegmentRows);
    snapshot->extend_to(rows, false);
    return snapshot;
}

// Fills the rows of a fresh draft past its viewed ones: up to `backed` the file's, the rest zero.
// The time since `started` (the view included) goes into `ms`.
Result<void> fill_snapshot(const FileHandle& file, VecSnapshot& snapshot, const ViewedFileRows& viewed,
                           std::size_t backed, tbb::task_arena* pool, std::chrono::steady_clock::time_point started,
                           float& ms) {
    if (auto read = read_rows(file, snapshot, viewed.taken_by(snapshot.rows()), backed, snapshot.rows(), pool); !read)
        return read;
    ms = static_cast<float>(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());
    return {};
}

}  // namespace qm::db
