/*
 * Keeps rows in blocks of kRows: row r sits in segment r / kRows at slot r % kRows, with its live
 * flag at the same place in a parallel chunk. A draft starts as a copy that shares segments and
 * chunks with its source. It grows through extend_to, fills rows, paths and flags, and copies a
 * shared piece before changing what published snapshots can see. Queries score stored halves in
 * blocks, drop dead rows and collect the rest in a TopK. Lookups by path go through the path
 * index, then check the live flag, since the index may name a dead row.
 */
#include "db/vec/vec_snapshot.hpp"

#include <algorithm>
#include <cassert>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/parallel_join.hpp"
#include "db/vec/half_float.hpp"
#include "db/vec/huge_block.hpp"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/parallel_reduce.h>

namespace qm::db {
namespace {

constexpr std::size_t kRows = VecSnapshot::kSegmentRows;
// Below this many rows a scan is too short to be worth handing to the pool.
constexpr std::size_t kParallelScanRows = 32 * 1024;
// Rows handed to score_rows at once; it also sizes the stack arrays of both scans, so neither may
// gather more before scoring.
constexpr std::size_t kScoreBlock = 256;

}  // namespace

namespace {

// One block for many segments, on huge pages when large (huge_block.hpp).
std::shared_ptr<std::uint16_t[]> allocate_halves(std::size_t halves) {
    // The deleter must be free_huge_block, to match the allocation. Segments cut from one block
    // share this count, so the block goes when the last of them does.
    return std::shared_ptr<std::uint16_t[]>(
        static_cast<std::uint16_t*>(allocate_huge_block(halves * sizeof(std::uint16_t))),
        [](std::uint16_t* q) { free_huge_block(q); });
}

}  // namespace

// Path slots are new and empty even when the values are shared, which is what lets rename_row
// separate paths without copying values.
VecSnapshot::Segment::Segment(std::shared_ptr<std::uint16_t[]> block, std::uint16_t* values)
    : block(std::move(block)), values(values), paths(std::make_unique<std::shared_ptr<const std::string>[]>(kRows)) {}

VecSnapshot::VecSnapshot(std::size_t dim) : dim_(dim) {}

// The ownership flags start false because everything is shared at this point. paths_owned_ is left
// out and so starts empty; rename_row sizes it when needed.
VecSnapshot::VecSnapshot(const VecSnapshot& other)
    : dim_(other.dim_),
      rows_(other.rows_),
      writable_from_(other.rows_),
      live_rows_(other.live_rows_),
      segments_(other.segments_),
      live_(other.live_),
      live_owned_(other.live_.size(), false),
      segment_copied_(other.segments_.size(), false),
      paths_(other.paths_) {}

bool VecSnapshot::is_live(std::uint64_t row) const {
    // This bound also rejects kNoRow, the largest 64-bit value, so callers may pass whatever the
    // path index returns.
    if (row >= rows_) return false;
    return (*live_[row / kRows])[row % kRows] == 1;
}

std::span<const std::uint16_t> VecSnapshot::row_halves(std::uint64_t row) const {
    assert(row < rows_);
    return {segments_[row / kRows]->values + (row % kRows) * dim_, dim_};
}

std::vector<float> VecSnapshot::row_values(std::uint64_t row) const {
    const auto halves = row_halves(row);
    std::vector<float> values(dim_);
    decode_f16(reinterpret_cast<const std::uint8_t*>(halves.data()), values.data(), dim_);
    return values;
}

// The pointer is borrowed from the slot: replacing that row's path on a draft can end the string's
// life.
const std::string* VecSnapshot::path_of_row(std::uint64_t row) const {
    if (row >= rows_) return nullptr;
    return segments_[row / kRows]->paths[row % kRows].get();
}

// Growth may jump over rows. If the snapshot has 100 rows and a failed write used up rows 100 to
// 104, the next append starts at 105 and calls this with 105 plus its batch; the five skipped rows
// stay dead and zero.
void VecSnapshot::extend_to(std::size_t rows, bool zero_values) {
    if (rows <= rows_) return;
    // Rounded up: for 3000 rows, (3000 + 1023) / 1024 gives 3 segments.
    const std::size_t segments = (rows + kRows - 1) / kRows;
    // Rows of segments and live chunks made here start with no path and dead; rows of ones made
    // earlier may hold what a failed or earlier draft left.
    const std::size_t made_before = std::min(segments_.size(), live_.size());
    if (segments_.size() < segments) {
        const std::size_t added = segments - segments_.size();
        auto block = allocate_halves(added * kRows * dim_);
        for (std::size_t i = 0; i < added; ++i)
            segments_.push_back(std::make_shared<Segment>(block, block.get() + i * kRows * dim_));
    }
    while (live_.size() < segments) {
        live_.push_back(std::make_shared<LiveChunk>(kRows, std::uint8_t{0}));
        live_owned_.push_back(true);
    }
    if (zero_values)
        for (std::size_t r = rows_; r < rows; ++r)
            std::memset(segments_[r / kRows]->values + (r % kRows) * dim_, 0, dim_ * sizeof(std::uint16_t));
    // Growing from 1000 to 3000 rows with one segment made before, this cleans rows 1000 to 1023
    // and leaves the new segments alone. The flag is read first, so a shared chunk that is already
    // clear isn't copied.
    for (std::size_t r = rows_, end = std::min(rows, made_before * kRows); r < end; ++r) {
        Segment& seg = *segments_[r / kRows];
        seg.paths[r % kRows].reset();
        // A shared tail chunk may hold flags of rows a failed or earlier draft never published.
        if ((*live_[r / kRows])[r % kRows] != 0) writable_live_chunk(r / kRows)[r % kRows] = 0;
    }
    // Set last: if an allocation above throws, the row count still describes the old rows.
    rows_ = rows;
}

void VecSnapshot::extend_with_values(std::shared_ptr<const std::uint16_t[]> values, std::size_t segments) {
    // Whole segments only, because the new ones are appended at the next segment index; a
    // part-filled tail would put their rows at the wrong numbers.
    assert(rows_ == segments_.size() * kRows && live_.size() == segments_.size() && writable_from_ == 0);
    // The segments' writable pointers are never written through: every row here is below rows_,
    // and drafts write only rows they add.
    const std::shared_ptr<std::uint16_t[]> block = std::const_pointer_cast<std::uint16_t[]>(std::move(values));
    for (std::size_t i = 0; i < segments; ++i) {
        // Each segment holds a reference to the whole block, so the values stay valid while any of
        // these segments is in use.
        segments_.push_back(std::make_shared<Segment>(block, block.get() + i * kRows * dim_));
        live_.push_back(std::make_shared<LiveChunk>(kRows, std::uint8_t{0}));
        live_owned_.push_back(true);
    }
    rows_ += segments * kRows;
}

std::uint16_t* VecSnapshot::new_row_halves(std::uint64_t row) {
    // Rows below writable_from_ may be under a reader's scan; those go through
    // rewritable_row_halves.
    assert(row >= writable_from_ && row < rows_);
    return segments_[row / kRows]->values + (row % kRows) * dim_;
}

std::uint8_t* VecSnapshot::writable_live_chunk(std::size_t chunk) {
    if (!live_owned_[chunk]) {
        // Replaces the draft's pointer, not the shared chunk, so a chunk pointer taken before this
        // call still shows the old flags.
        live_[chunk] = std::make_shared<LiveChunk>(*live_[chunk]);
        live_owned_[chunk] = true;
    }
    return live_[chunk]->data();
}

void VecSnapshot::set_live(std::uint64_t row, bool live) {
    assert(row < rows_);
    const std::uint8_t flag = live ? 1 : 0;
    // An unchanged flag must return here: it keeps live_rows_ from counting a row twice and avoids
    // copying a chunk for nothing.
    if ((*live_[row / kRows])[row % kRows] == flag) return;
    writable_live_chunk(row / kRows)[row % kRows] = flag;
    if (live) {
        ++live_rows_;
    } else {
        --live_rows_;
    }
}

std::uint16_t* VecSnapshot::rewritable_row_halves(std::uint64_t row) {
    assert(row < rows_);
    const std::size_t s = row / kRows;
    // The flags were sized when the draft was copied; segments added since need entries too.
    if (segment_copied_.size() < segments_.size()) segment_copied_.resize(segments_.size(), false);
    // With writable_from_ at 1500, row 1400 makes a copy of segment 1, while row 1600 alone is
    // written in the shared tail, where no published snapshot looks. Pointers taken from the
    // segment before the copy still address the shared block.
    if (!segment_copied_[s] && row < writable_from_) {
        const Segment& shared = *segments_[s];
        auto block = allocate_halves(kRows * dim_);
        // The whole segment: its tail past rows_ is where later drafts of this one append.
        std::memcpy(block.get(), shared.values, kRows * dim_ * sizeof(std::uint16_t));
        auto copy = std::make_shared<Segment>(block, block.get());
        // The copy needs the paths of its other rows as well, and having slots of its own is what
        // allows set_row_path on a published row afterwards.
        std::copy_n(shared.paths.get(), kRows, copy->paths.get());
        segments_[s] = std::move(copy);
        segment_copied_[s] = true;
    }
    return segments_[s]->values + (row % kRows) * dim_;
}

void VecSnapshot::set_row_path(std::uint64_t row, std::shared_ptr<const std::string> path) {
    // Otherwise the slot would still be shared and published snapshots would see the new path.
    assert(row < rows_ && (row >= writable_from_ || segment_copied_[row / kRows]));
    segments_[row / kRows]->paths[row % kRows] = std::move(path);
}

// Changes the row's own path only; the caller updates the path index with assign_path, as
// move_paths does.
void VecSnapshot::rename_row(std::uint64_t row, std::shared_ptr<const std::string> path) {
    assert(row < rows_);
    const std::size_t s = row / kRows;
    if (paths_owned_.size() < segments_.size()) paths_owned_.resize(segments_.size(), false);
    if (!paths_owned_[s]) {
        // The values stay shared: only the path slots differ between the snapshots.
        const Segment& shared = *segments_[s];
        auto own = std::make_shared<Segment>(shared.block, shared.values);
        std::copy_n(shared.paths.get(), kRows, own->paths.get());
        segments_[s] = std::move(own);
        // Kept apart from segment_copied_: marking that one here would let rewritable_row_halves
        // write into values that are still shared.
        paths_owned_[s] = true;
    }
    segments_[s]->paths[row % kRows] = std::move(path);
}

void VecSnapshot::adopt_rows(std::span<PathIndex::Pair> owners, tbb::task_arena* pool) {
    assert(writable_from_ == 0 && live_rows_ == 0);
    bool ascending = true;
    // Strictly ascending also proves the rows distinct. Rows 3, 5, 5 fail at the last pair and
    // take the serial path, where the later path wins and set_live counts row 5 once. An empty or
    // single-pair list passes.
    for (std::size_t i = 1; i < owners.size() && ascending; ++i) ascending = owners[i - 1].second < owners[i].second;
    if (pool == nullptr || !ascending) {
        for (auto& [path, row] : owners) {
            set_row_path(row, std::move(path));
            set_live(row, true);
        }
        return;
    }
    // Distinct rows: every pair writes its own path slot and its own flag byte, and every live
    // chunk of a fresh draft is its own.
    core::ParallelJoin join;
    pool->execute([&] {
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, owners.size(), 4096),
                          join.task([&](const tbb::blocked_range<std::size_t>& range) {
                              for (std::size_t i = range.begin(); i != range.end(); ++i) {
                                  auto& [path, row] = owners[i];
                                  assert(row < rows_ && live_owned_[row / kRows]);
                                  // Written directly instead of through set_live, whose change to
                                  // live_rows_ would be a race between tasks.
                                  segments_[row / kRows]->paths[row % kRows] = std::move(path);
                                  (*live_[row / kRows])[row % kRows] = 1;
                              }
                          }));
    });
    join.joined();
    // Right only because the rows are distinct and none was live before.
    live_rows_ = owners.size();
}

std::optional<std::uint64_t> VecSnapshot::assign_path(const std::shared_ptr<const std::string>& path,
                                                      std::uint64_t row) {
    // Leaves the flags alone: the caller must retire the returned row, or the photo would be found
    // under two rows.
    return paths_.assign(path, row);
}

void VecSnapshot::scan_segments(const float* query, std::size_t first_segment, std::size_t end_segment,
                                TopK& best) const {
    const std::uint16_t* row_ptrs[kScoreBlock];
    float scores[kScoreBlock];
    for (std::size_t s = first_segment; s < end_segment; ++s) {
        const std::uint16_t* base = segments_[s]->values;
        const std::uint8_t* live = live_[s]->data();
        const std::size_t first_row = s * kRows;
        // The last segment may be part-filled: with 2500 rows, segment 2 starts at 2048 and has
        // 452 rows, scored as blocks of 256 and 196.
        const std::size_t count = std::min(kRows, rows_ - first_row);
        for (std::size_t b = 0; b < count; b += kScoreBlock) {
            const std::size_t n = std::min(kScoreBlock, count - b);
            for (std::size_t i = 0; i < n; ++i) row_ptrs[i] = base + (b + i) * dim_;
            // Dead rows are scored along with their block; the flag test below keeps their scores
            // out of the result.
            score_rows(query, row_ptrs, n, dim_, scores);
            for (std::size_t i = 0; i < n; ++i)
                if (live[b + i] == 1) best.offer(first_row + b + i, scores[i]);
        }
    }
}

std::vector<SearchHit> VecSnapshot::top_k(std::span<const float> query, std::size_t k, tbb::task_arena* pool) const {
    assert(query.size() == dim_ && "查询向量维度不匹配");
    if (k == 0 || live_rows_ == 0) return {};
    // There can't be more hits than live rows, so a huge k doesn't enlarge the TopK that each task
    // starts from.
    const std::size_t keep = std::min(k, live_rows_);
    const std::size_t segments = segments_.size();
    if (pool == nullptr || rows_ < kParallelScanRows || pool->max_concurrency() < 2) {
        TopK best(keep);
        scan_segments(query.data(), 0, segments, best);
        return std::move(best).take_sorted();
    }
    TopK best(keep);
    core::ParallelJoin join;
    pool->execute([&] {
        // Tasks fill their own TopK from runs of segments, starting from the empty identity, and
        // merging keeps the best of both. No task touches another's list.
        best = tbb::parallel_reduce(
            tbb::blocked_range<std::size_t>(0, segments, 4), TopK(keep),
            join.task([&](const tbb::blocked_range<std::size_t>& range, TopK acc) {
                scan_segments(query.data(), range.begin(), range.end(), acc);
                return acc;
            }),
            join.task([](TopK a, const TopK& b) {
                a.merge(b);
                return a;
            }));
    });
    join.joined();
    return std::move(best).take_sorted();
}

std::vector<SearchHit> VecSnapshot::top_k_among_rows(std::span<const float> query,
                                                     std::span<const std::uint64_t> rows, std::size_t k) const {
    assert(query.size() == dim_ && "查询向量维度不匹配");
    if (k == 0) return {};
    // Not capped by live_rows_, since a repeated row can give more hits than there are live rows.
    TopK best(k);
    const std::uint16_t* row_ptrs[kScoreBlock];
    std::uint64_t row_ids[kScoreBlock];
    float scores[kScoreBlock];
    std::size_t n = 0;
    auto flush = [&] {
        score_rows(query.data(), row_ptrs, n, dim_, scores);
        for (std::size_t i = 0; i < n; ++i) best.offer(row_ids[i], scores[i]);
        n = 0;
    };
    for (const std::uint64_t row : rows) {
        // Checked before row_halves, which requires a row in range.
        if (!is_live(row)) continue;
        row_ptrs[n] = row_halves(row).data();
        row_ids[n] = row;
        if (++n == kScoreBlock) flush();
    }
    // Scores the remainder: 600 live rows flush at 256 and 512, leaving 88 for here.
    if (n > 0) flush();
    return std::move(best).take_sorted();
}

std::optional<std::vector<float>> VecSnapshot::vector_for_path(std::string_view path) const {
    if (paths_.empty()) return std::nullopt;
    const auto row = paths_.find(path);
    // A path whose photo was deleted or moved away can still be in the index, so finding it isn't
    // enough.
    if (!row || !is_live(*row)) return std::nullopt;
    return row_values(*row);
}

std::vector<std::uint64_t> VecSnapshot::rows_for_candidate_paths(std::span<const std::string> paths) const {
    std::vector<std::uint64_t> rows;
    if (paths_.empty()) return rows;
    rows.reserve(paths.size());
    for (const auto& path : paths) {
        const auto row = paths_.find(path);
        // Paths without a live row leave no gap, so positions in the result don't match positions
        // in `paths`.
        if (row && is_live(*row)) rows.push_back(*row);
    }
    return rows;
}

void VecSnapshot::for_each_live_row(
    const std::function<void(std::uint64_t, const std::string&, std::span<const float>)>& f) const {
    // One buffer serves all rows and is overwritten for the next, so `f` must copy values it wants
    // to keep.
    std::vector<float> values(dim_);
    for (std::uint64_t row = 0; row < rows_; ++row) {
        if (!is_live(row)) continue;
        const std::string* path = path_of_row(row);
        if (path == nullptr) continue;
        decode_f16(reinterpret_cast<const std::uint8_t*>(row_halves(row).data()), values.data(), dim_);
        f(row, *path, values);
    }
}

}  // namespace qm::db
