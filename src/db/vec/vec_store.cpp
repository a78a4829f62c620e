#include "db/vec/vec_store.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cassert>
#include <chrono>
#include <cmath>
#include <cstring>
#include <exception>
#include <iterator>
#include <memory>
#include <optional>
#include <system_error>

#include <fcntl.h>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_group.h>

#include "core/fault_points.hpp"
#include "core/log/logger.hpp"
#include "core/parallel_join.hpp"
#include "db/vec/half_float.hpp"
#include "db/vec/huge_block.hpp"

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

namespace {

constexpr std::string_view kLog = "quillmere_lib::db::vec_store";
// From this many bytes the read is spread over the data-parallel pool, in pieces of kReadPiece.
constexpr std::size_t kParallelReadBytes = 64u << 20;
constexpr std::size_t kReadPiece = 8u << 20;
constexpr const char* kSwapIncomplete = "向量文件压实未完成换入，重启后自动恢复";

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

// A library this large builds its rows' paths and its path index over the pool.
constexpr std::size_t kParallelOpenRows = 50'000;

tbb::task_arena* pool_for(std::span<const VecRowEntry> entries, const VecStoreOptions& options) {
    return entries.size() >= kParallelOpenRows ? options.pool : nullptr;
}

// The owners' paths stay in the database's rows, which the open keeps as they are (the pairs
// point into them): no path is copied or moved. Each piece of the rows shares them through a
// holder of its own, on a cache line of its own: the threads building the index change the
// counts of their own pieces side by side.
using HeldRows = std::vector<VecRowEntry>;
struct alignas(64) PathHolder {
    std::shared_ptr<const HeldRows> rows;
};

// The (path, row) of every entry that owns a row the file backs, in entry order, with the hash of
// each path (taken while the path is at hand), on huge pages; the pairs are moved out
// (adopt_rows) before the list is dropped.
class OwnerPairs {
public:
    explicit OwnerPairs(std::size_t count)
        : pairs_(static_cast<PathIndex::Pair*>(allocate_huge_block(count * sizeof(PathIndex::Pair)))),
          hashes_(static_cast<std::uint64_t*>(allocate_huge_block(count * sizeof(std::uint64_t)))),
          count_(count) {}
    OwnerPairs(const OwnerPairs&) = delete;
    OwnerPairs& operator=(const OwnerPairs&) = delete;
    ~OwnerPairs() {
        std::destroy_n(pairs_, constructed_);
        free_huge_block(pairs_);
        free_huge_block(hashes_);
    }
    PathIndex::Pair* data() { return pairs_; }
    std::uint64_t* hash_data() { return hashes_; }
    std::span<PathIndex::Pair> span() { return {pairs_, count_}; }
    std::span<const std::uint64_t> hashes() const { return {hashes_, count_}; }
    void mark_constructed() { constructed_ = count_; }

private:
    PathIndex::Pair* pairs_;
    std::uint64_t* hashes_;
    std::size_t count_;
    std::size_t constructed_ = 0;
};

// What the open takes from the database's rows: the rows they name (one past the highest
// vec_row) and the pairs of every entry that owns a row the file backs.
struct TakenOwners {
    std::size_t expected_rows = 0;
    std::unique_ptr<OwnerPairs> pairs;
};

// Only photos that claim an embedding own their row. The paths of entries claiming one that the
// file lacks, or naming no row at all, are moved to `missing`; those of the others are freed.
TakenOwners take_owners(HeldRows rows_read, std::size_t file_rows, std::vector<std::string>& missing,
                        tbb::task_arena* pool) {
    const auto held = std::make_shared<HeldRows>(std::move(rows_read));
    std::span<VecRowEntry> entries(*held);
    // Every row an entry names is below the rows the entries name, so owning a row is claiming
    // one, and the file backs it when it is below the file's rows.
    auto owns = [](const VecRowEntry& e) { return e.has_embedding && e.vec_row >= 0; };
    // Each piece's owners are counted first (with the highest row it names), so that every piece
    // then writes its own stretch of the pairs and of the paths.
    constexpr std::size_t kPiece = 16 * 1024;
    const std::size_t pieces = (entries.size() + kPiece - 1) / kPiece;
    auto for_each_piece = [&](auto&& body) {
        auto run = [&](std::size_t from, std::size_t to) {
            for (std::size_t p = from; p != to; ++p) body(p, p * kPiece, std::min(entries.size(), (p + 1) * kPiece));
        };
        if (pool == nullptr) return run(0, pieces);
        core::ParallelJoin join;
        pool->execute([&] {
            tbb::parallel_for(tbb::blocked_range<std::size_t>(0, pieces, 1),
                              join.task([&](const tbb::blocked_range<std::size_t>& range) { run(range.begin(), range.end()); }));
        });
        join.joined();
    };
    std::vector<std::size_t> first(pieces + 1, 0);
    std::vector<std::size_t> named(pieces, 0);
    for_each_piece([&](std::size_t p, std::size_t lo, std::size_t hi) {
        std::size_t n = 0, rows = 0;
        for (std::size_t i = lo; i < hi; ++i) {
            const VecRowEntry& e = entries[i];
            if (e.vec_row < 0) continue;
            const auto row = static_cast<std::size_t>(e.vec_row);
            rows = std::max(rows, row + 1);
            if (e.has_embedding && row < file_rows) ++n;
        }
        first[p + 1] = n;
        named[p] = rows;
    });
    TakenOwners taken;
    for (std::size_t p = 0; p < pieces; ++p) {
        first[p + 1] += first[p];
        taken.expected_rows = std::max(taken.expected_rows, named[p]);
    }
    const std::size_t total = first[pieces];
    auto owners = std::make_unique<OwnerPairs>(total);
    std::vector<std::vector<std::string>> lost(pieces);
    for_each_piece([&](std::size_t p, std::size_t lo, std::size_t hi) {
        std::shared_ptr<PathHolder> holder;
        if (first[p + 1] != first[p]) holder = std::make_shared<PathHolder>(PathHolder{held});
        std::size_t at = first[p];
        for (std::size_t i = lo; i < hi; ++i) {
            VecRowEntry& e = entries[i];
            if (!owns(e)) {
                // A claim without a row is a write that stopped between the photo rows and their
                // row numbers: that photo has no vector either.
                if (e.has_embedding) lost[p].push_back(std::move(e.path));
                else std::string().swap(e.path);
                continue;
            }
            const auto row = static_cast<std::uint64_t>(e.vec_row);
            if (row >= file_rows) {
                lost[p].push_back(std::move(e.path));
                continue;
            }
            std::construct_at(owners->data() + at, std::shared_ptr<const std::string>(holder, &e.path), row);
            owners->hash_data()[at] = PathIndex::default_hash(e.path);
            ++at;
        }
        assert(at == first[p + 1]);
    });
    // Every pair up to `total` was constructed above, each piece its own stretch.
    owners->mark_constructed();
    for (auto& piece : lost) std::move(piece.begin(), piece.end(), std::back_inserter(missing));
    taken.pairs = std::move(owners);
    return taken;
}

std::mutex g_cell_mutex;
std::shared_ptr<VecStore> g_cell;

}  // namespace

VecStore::VecStore(std::filesystem::path path, std::size_t dim, FileHandle file,
                   std::shared_ptr<CompactionJournal> journal, std::shared_ptr<const VecSnapshot> snapshot,
                   std::uint64_t deleted_rows)
    : path_(std::move(path)),
      dim_(dim),
      journal_(std::move(journal)),
      file_(std::move(file)),
      total_rows_(snapshot->rows()),
      snapshot_(std::move(snapshot)),
      deleted_rows_(deleted_rows) {}

struct VecStoreOpening::State {
    std::filesystem::path path;
    std::size_t dim = 0;
    VecStoreOptions options;
    FileHandle reader;  // invalid when the file was just created
    std::size_t file_rows = 0;
    // The file's rows as they are, made and filled by the read task; the open keeps them when
    // the database names as many rows, the usual case.
    std::shared_ptr<VecSnapshot> snapshot;
    ViewedFileRows viewed;  // the file's rows of whole segments, when they could be viewed
    Result<void> read;
    float read_ms = 0;
    std::exception_ptr thrown;
    bool reading = false;  // the read runs in `read_done` on the pool
    tbb::task_group read_done;
    core::ParallelJoin read_join;

    // Waiting inside the pool, the caller takes part in the read, and runs it itself when the
    // pool has no thread free (or none but the caller's).
    void wait() {
        if (!reading) return;
        options.pool->execute([&] { read_done.wait(); });
        read_join.joined();
        reading = false;
    }
};

namespace {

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

}  // namespace

VecStoreOpening::VecStoreOpening(std::unique_ptr<State> state) : state_(std::move(state)) {}
VecStoreOpening::VecStoreOpening(VecStoreOpening&&) noexcept = default;
VecStoreOpening::~VecStoreOpening() {
    if (state_) state_->wait();
}

Result<VecStoreOpening> VecStoreOpening::begin(const std::filesystem::path& data_dir, std::size_t dim,
                                               VecStoreOptions options) {
    if (dim == 0) return fail_text("向量维度必须为正数");
    if (!options.journal) return fail_text("VecStore 缺少压实日志");
    auto state = std::make_unique<State>();
    state->path = data_dir / VecStore::kFileName;
    state->dim = dim;
    const std::filesystem::path& path = state->path;
    if (auto resolved = resolve_pending_compaction(path, *options.journal); !resolved)
        return fail("恢复中断的压实失败: {}", resolved.error().message);

    std::uint64_t file_bytes = 0;
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) {
        // A folder that cannot take the file opens an empty store that refuses writes (finish).
        if (auto created = FileHandle::open(path, O_WRONLY | O_CREAT | O_TRUNC); !created)
            log::warn(kLog, "[VecStore] 创建 {} 失败: {}", path.string(), created.error().message);
    } else {
        auto opened = FileHandle::open(path, O_RDONLY);
        if (!opened) return fail("打开 {} 失败: {}", path.string(), opened.error().message);
        auto size = opened->size();
        if (!size) return fail("读取 {} 失败: {}", path.string(), size.error().message);
        file_bytes = *size;
        state->reader = std::move(*opened);
    }
    state->file_rows = file_bytes / (dim * 2);  // a trailing partial row carries no row
    state->options = std::move(options);

    State* const s = state.get();
    auto read = [s] {
        try {
            const auto started = std::chrono::steady_clock::now();
            s->viewed = view_whole_segments(s->reader, s->path, s->dim, s->file_rows, s->options.pool);
            s->snapshot = fresh_snapshot(s->dim, s->file_rows, s->viewed);
            s->read = fill_snapshot(s->reader, *s->snapshot, s->viewed, s->file_rows, s->options.pool, started,
                                    s->read_ms);
        } catch (...) {
            s->thrown = std::current_exception();
        }
    };
    if (s->options.pool == nullptr || s->file_rows == 0) {
        read();
    } else {
        s->options.pool->execute([&] { s->read_done.run(s->read_join.task(read)); });
        s->reading = true;
    }
    return VecStoreOpening(std::move(state));
}

Result<OpenedVecStore> VecStoreOpening::finish(std::vector<VecRowEntry> entries) && {
    State& s = *state_;
    const std::filesystem::path& path = s.path;
    const std::size_t dim = s.dim;
    const std::size_t file_rows = s.file_rows;
    // The read (the file viewed, a part-filled last segment read) is short beside the
    // database's rows the caller read meanwhile; it is over before the rows are taken, which
    // would otherwise share the pool with it and both go slower.
    s.wait();
    if (s.thrown) std::rethrow_exception(s.thrown);
    if (!s.read) return fail("读取 {} 失败: {}", path.string(), s.read.error().message);
    // Only photos that claim an embedding own their row: a stale vec_row of a photo without one
    // must neither resolve to nor, on re-embedding, kill the row of the photo that owns it.
    OpenedVecStore opened;
    tbb::task_arena* const pool = pool_for(entries, s.options);
    const auto taken = take_owners(std::move(entries), file_rows, opened.paths_without_vector, pool);
    const std::size_t expected_rows = taken.expected_rows;
    if (file_rows != expected_rows) {
        log::warn(kLog, "[VecStore] 行数不一致：SQLite {} 行 / 文件 {} 行，以 SQLite 为准（多余 {} 行按孤儿丢弃，缺失补零）",
                  expected_rows, file_rows, file_rows > expected_rows ? file_rows - expected_rows : 0);
    }
    const std::size_t backed_rows = std::min(file_rows, expected_rows);
    OwnerPairs& owners = *taken.pairs;
    PathIndex index = PathIndex::build(owners.span(), owners.hashes(), PathIndex::default_hash, pool);

    std::shared_ptr<VecSnapshot> snapshot = std::move(s.snapshot);
    if (file_rows != expected_rows) {
        // Sized by the database's rows, so that the snapshot holds no row it does not name.
        snapshot.reset();
        snapshot = fresh_snapshot(dim, expected_rows, s.viewed);
        if (auto read = fill_snapshot(s.reader, *snapshot, s.viewed, backed_rows, s.options.pool,
                                      std::chrono::steady_clock::now(), s.read_ms);
            !read)
            return fail("读取 {} 失败: {}", path.string(), read.error().message);
    }
    snapshot->adopt_rows(owners.span(), pool);
    s.reader = FileHandle();
    snapshot->replace_path_index(std::move(index));
    if (!opened.paths_without_vector.empty()) {
        log::warn(kLog, "[VecStore] {} 张照片的向量行不在 {} 中（文件过短或丢失），按未嵌入处理，等待重新嵌入",
                  opened.paths_without_vector.size(), path.string());
    }

    auto file = FileHandle::open(path, O_RDWR | O_CREAT);
    std::optional<std::string> read_only;
    if (!file) {
        // A data folder that cannot be written (a backup mounted read-only, a full quota) is
        // still searched and browsed; only the writes are refused.
        auto reader = FileHandle::open(path, O_RDONLY);
        if (!reader && s.file_rows > 0) return fail("打开 {} 失败: {}", path.string(), file.error().message);
        read_only = file.error().message;
        file = reader ? std::move(reader) : Result<FileHandle>(FileHandle());
        log::warn(kLog, "[VecStore] {} 只能只读打开（{}）：可以搜索和浏览，写入将被拒绝", path.string(), *read_only);
    }

    const std::size_t live = snapshot->live_rows();
    // The plan: the database names rows 0..expected_rows-1, the file backs a prefix of them, and
    // only backed rows open live.
    assert(backed_rows <= expected_rows && snapshot->rows() == expected_rows);
    assert(live <= backed_rows);
    // Rows that open dead (gaps, photos without embedding) count towards the next compaction.
    const std::uint64_t dead = expected_rows - live;
    opened.store = std::make_shared<VecStore>(path, dim, std::move(*file), std::move(s.options.journal),
                                              std::move(snapshot), dead);
    opened.store->read_only_ = std::move(read_only);
    // Memory: the halves the snapshot holds, two bytes a value; the viewed ones are the file's
    // cached pages, shared with the page cache.
    auto megabytes = [dim](std::size_t rows) {
        return static_cast<double>(rows) * static_cast<double>(dim) * sizeof(std::uint16_t) / 1'000'000.0;
    };
    log::info(kLog, "[VecStore] 打开完成：{} 行 × {} 维，读取 {:.1f}ms，有效 {} 行，内存 {:.1f} MB（其中文件映射 {:.1f} MB）",
              expected_rows, dim, s.read_ms, live, megabytes(expected_rows), megabytes(s.viewed.taken_by(expected_rows)));
    return opened;
}

Result<OpenedVecStore> VecStore::open(const std::filesystem::path& data_dir, std::size_t dim,
                                      std::vector<VecRowEntry> entries, VecStoreOptions options) {
    auto opening = VecStoreOpening::begin(data_dir, dim, std::move(options));
    if (!opening) return std::unexpected(opening.error());
    return std::move(*opening).finish(std::move(entries));
}

Result<std::uint64_t> VecStore::append(std::span<const VecAppend> batch) {
    if (batch.empty()) return 0;
    for (std::size_t i = 0; i < batch.size(); ++i)
        if (batch[i].vector.size() != dim_)
            return fail("向量维度不匹配：第 {} 条为 {}，期望 {}", i, batch[i].vector.size(), dim_);
    for (std::size_t i = 0; i < batch.size(); ++i)
        if (!std::all_of(batch[i].vector.begin(), batch[i].vector.end(), [](float v) { return std::isfinite(v); }))
            return fail("向量含非有限值：第 {} 条", i);

    std::lock_guard file_lock(file_mutex_);
    if (swap_incomplete_) return fail_text(kSwapIncomplete);
    if (read_only_) return refuse_write();
    std::uint64_t first;
    {
        std::lock_guard counter_lock(counter_mutex_);
        first = total_rows_;
        total_rows_ += batch.size();
    }

    // Memory holds exactly what the file holds: the halves written.
    std::vector<std::uint8_t> bytes(batch.size() * dim_ * 2);
    for (std::size_t i = 0; i < batch.size(); ++i) encode_f16(batch[i].vector.data(), bytes.data() + i * dim_ * 2, dim_);
    // On failure the reserved rows stay used: never handed out again, covered by no photo row.
    if (auto written = file_.write_at(bytes.data(), bytes.size(), first * dim_ * 2); !written)
        return fail(written.error().code, "追加向量到 {} 失败: {}", path_.string(), written.error().message);
    // On the disk before any photo row names them: a commit that lands may not outlive its vectors.
    if (auto synced = file_.sync_data(); !synced)
        return fail(synced.error().code, "追加向量到 {} 失败: {}", path_.string(), synced.error().message);

    auto draft = std::make_shared<VecSnapshot>(*current_snapshot());
    // Rows are handed out once: the snapshot never reaches past the counter (rows of a failed
    // write are skipped, not reused), so the batch's rows are new to every snapshot.
    assert(draft->rows() <= first);
    draft->extend_to(first + batch.size());
    std::uint64_t superseded = 0;
    for (std::size_t i = 0; i < batch.size(); ++i) {
        const std::uint64_t row = first + i;
        std::memcpy(draft->new_row_halves(row), bytes.data() + i * dim_ * 2, dim_ * 2);
        draft->set_live(row, true);
        auto shared_path = std::make_shared<const std::string>(batch[i].path);
        draft->set_row_path(row, shared_path);
        const auto previous = draft->assign_path(shared_path, row);
        if (previous && *previous != row && draft->is_live(*previous)) {
            draft->set_live(*previous, false);  // a re-embedded photo keeps only its newest row
            ++superseded;
        }
    }
    publish(std::move(draft));
    deleted_rows_ += superseded;
    return first;
}

Result<void> VecStore::replace(std::span<const VecReplace> batch) {
    if (batch.empty()) return {};
    for (std::size_t i = 0; i < batch.size(); ++i) {
        const auto& v = batch[i].vector;
        if (v.size() != dim_) return fail("向量维度不匹配：第 {} 条为 {}，期望 {}", i, v.size(), dim_);
        if (!std::all_of(v.begin(), v.end(), [](float x) { return std::isfinite(x); }))
            return fail("向量含非有限值：第 {} 条", i);
    }

    std::lock_guard file_lock(file_mutex_);
    if (swap_incomplete_) return fail_text(kSwapIncomplete);
    if (read_only_) return refuse_write();
    const auto current = current_snapshot();
    std::vector<std::uint64_t> rows;
    rows.reserve(batch.size());
    for (const VecReplace& r : batch) {
        // Only a retired row is rewritten: no snapshot scores it, so the file view's bytes under
        // it may change while older snapshots are read; a live row or another photo's is refused.
        const std::string* owner = current->path_of_row(r.row);
        if (r.row >= current->rows() || current->is_live(r.row) || (owner != nullptr && *owner != r.path) ||
            std::find(rows.begin(), rows.end(), r.row) != rows.end())
            return fail(ErrorCode::invalid_argument, "向量行 {} 不可替换（{}）", r.row, r.path);
        rows.push_back(r.row);
    }

    std::vector<std::uint8_t> bytes(batch.size() * dim_ * 2);
    for (std::size_t i = 0; i < batch.size(); ++i) {
        std::uint8_t* halves = bytes.data() + i * dim_ * 2;
        encode_f16(batch[i].vector.data(), halves, dim_);
        if (auto written = file_.write_at(halves, dim_ * 2, batch[i].row * dim_ * 2); !written)
            return fail(written.error().code, "替换 {} 中的向量失败: {}", path_.string(), written.error().message);
    }
    if (auto synced = file_.sync_data(); !synced)
        return fail(synced.error().code, "替换 {} 中的向量失败: {}", path_.string(), synced.error().message);

    auto draft = std::make_shared<VecSnapshot>(*current);
    std::uint64_t revived = 0, superseded = 0;
    for (std::size_t i = 0; i < batch.size(); ++i) {
        const std::uint64_t row = batch[i].row;
        std::memcpy(draft->rewritable_row_halves(row), bytes.data() + i * dim_ * 2, dim_ * 2);
        draft->set_live(row, true);
        ++revived;
        auto shared_path = std::make_shared<const std::string>(batch[i].path);
        draft->set_row_path(row, shared_path);
        const auto previous = draft->assign_path(shared_path, row);
        if (previous && *previous != row && draft->is_live(*previous)) {
            draft->set_live(*previous, false);
            ++superseded;
        }
    }
    publish(std::move(draft));
    deleted_rows_ -= std::min<std::uint64_t>(deleted_rows_.load(), revived);
    deleted_rows_ += superseded;
    return {};
}

void VecStore::mark_rows_deleted(std::span<const std::uint64_t> rows) {
    if (rows.empty()) return;
    std::lock_guard file_lock(file_mutex_);
    auto draft = std::make_shared<VecSnapshot>(*current_snapshot());
    std::uint64_t cleared = 0;
    for (const std::uint64_t row : rows) {
        if (!draft->is_live(row)) continue;
        draft->set_live(row, false);
        ++cleared;
    }
    if (cleared == 0) return;
    publish(std::move(draft));
    deleted_rows_ += cleared;
}

void VecStore::retire_and_repoint(std::span<const std::uint64_t> dead, std::span<const PathRow> owners) {
    if (dead.empty() && owners.empty()) return;
    std::lock_guard file_lock(file_mutex_);
    auto draft = std::make_shared<VecSnapshot>(*current_snapshot());
    std::int64_t newly_dead = 0;
    bool changed = false;
    for (const std::uint64_t row : dead) {
        if (!draft->is_live(row)) continue;
        draft->set_live(row, false);
        ++newly_dead;
        changed = true;
    }
    for (const PathRow& owner : owners) {
        if (owner.row >= draft->rows()) continue;
        // A row's own path is fixed once published; the index may only name a row as its path's.
        const std::string* own = draft->path_of_row(owner.row);
        if (own == nullptr || *own != owner.path) continue;
        if (draft->path_index().find(owner.path) != owner.row) {
            draft->assign_path(std::make_shared<const std::string>(owner.path), owner.row);
            changed = true;
        }
        if (!draft->is_live(owner.row)) {
            draft->set_live(owner.row, true);
            --newly_dead;
            changed = true;
        }
    }
    if (!changed) return;
    publish(std::move(draft));
    if (newly_dead >= 0) {
        deleted_rows_ += static_cast<std::uint64_t>(newly_dead);
    } else {
        const auto revived = static_cast<std::uint64_t>(-newly_dead);
        const std::uint64_t was = deleted_rows_.load();
        deleted_rows_ = was > revived ? was - revived : 0;
    }
}

std::size_t VecStore::move_paths(std::span<const PhotoMove> moves) {
    if (moves.empty()) return 0;
    std::lock_guard file_lock(file_mutex_);
    auto draft = std::make_shared<VecSnapshot>(*current_snapshot());
    // Every row is found before any path changes, so a swap or a chain finds each photo's own.
    std::vector<std::pair<const PhotoMove*, std::uint64_t>> found;
    for (const PhotoMove& m : moves) {
        const auto row = draft->path_index().find(m.from);
        if (!row || !draft->is_live(*row)) continue;
        const std::string* own = draft->path_of_row(*row);
        if (own == nullptr || *own != m.from) continue;
        found.emplace_back(&m, *row);
    }
    if (found.empty()) return 0;
    for (const auto& [m, row] : found) draft->assign_path(std::make_shared<const std::string>(m->from), VecSnapshot::kNoRow);
    for (const auto& [m, row] : found) {
        auto to = std::make_shared<const std::string>(m->to);
        draft->rename_row(row, to);
        draft->assign_path(to, row);
    }
    publish(std::move(draft));
    return found.size();
}

bool VecStore::should_compact() const {
    const std::uint64_t total = total_rows();
    if (total == 0) return false;
    return static_cast<double>(deleted_rows_.load()) / static_cast<double>(total) >= 0.2;
}

Result<RowMap> VecStore::compact() {
    std::lock_guard file_lock(file_mutex_);
    if (swap_incomplete_) return fail_text(kSwapIncomplete);
    if (read_only_) return refuse_write();
    // A new temporary file may only be written while the flag is clear; a flag still set here
    // belongs to an earlier run that swapped its file in but could not clear it.
    auto pending = journal_->compaction_pending();
    if (!pending) return std::unexpected(pending.error());
    if (*pending)
        if (auto cleared = journal_->clear_compaction_pending(); !cleared) return std::unexpected(cleared.error());

    const auto old = current_snapshot();
    const auto temp = compact_file_path(path_);
    auto file = write_compact_file(*old, temp);
    if (!file) return std::unexpected(file.error());
    core::fault_point("compaction.temp_written");
    if (compaction_testing::should_crash(CompactionCrashPoint::after_temp_written)) return fail_text("injected crash");

    CompactedSnapshot compacted = build_compacted_snapshot(*old);
    const std::uint64_t live = compacted.old_to_new.size();
    // The compacted plan keeps exactly the live rows, renumbered 0..live-1.
    assert(live == old->live_rows() && compacted.snapshot->rows() == live && compacted.snapshot->live_rows() == live);
    // Until this commits the database keeps the old numbering, and the next open drops the file.
    if (auto committed = journal_->commit_renumbering(compacted.old_to_new); !committed)
        return std::unexpected(committed.error());
    core::fault_point("compaction.renumbered");
    if (compaction_testing::should_crash(CompactionCrashPoint::after_renumbering)) return fail_text("injected crash");

    auto reset_counters = [&] {
        std::lock_guard counter_lock(counter_mutex_);
        total_rows_ = live;
        deleted_rows_ = 0;
    };
    if (auto moved = durable_rename(temp, path_); !moved) {
        // The database already holds the new numbering: serve it from memory, refuse writes, and
        // let the next open move the temporary file in.
        swap_incomplete_ = true;
        publish(std::move(compacted.snapshot));
        reset_counters();
        log::error(kLog, "[VecStore] 压实替换文件失败: {}；重启后完成", moved.error().message);
        return fail("压实替换文件失败: {}", moved.error().message);
    }
    core::fault_point("compaction.swapped");
    if (compaction_testing::should_crash(CompactionCrashPoint::after_swap)) return fail_text("injected crash");

    file_ = std::move(*file);
    publish(std::move(compacted.snapshot));
    reset_counters();
    if (auto cleared = journal_->clear_compaction_pending(); !cleared)
        log::warn(kLog, "[VecStore] 压实已完成，但清除待定标记失败: {}", cleared.error().message);
    return std::move(compacted.old_to_new);
}

std::unexpected<Error> VecStore::refuse_write() const {
    return std::unexpected(Error{ErrorCode::io, fmt::format("数据文件夹只读，不能写入 {}（{}）", path_.string(), *read_only_)});
}

std::shared_ptr<const VecSnapshot> VecStore::current_snapshot() const {
    std::shared_lock lock(snapshot_mutex_);
    return snapshot_;
}

void VecStore::publish(std::shared_ptr<const VecSnapshot> snapshot) {
    std::unique_lock lock(snapshot_mutex_);
    snapshot_.swap(snapshot);
    lock.unlock();
    // `snapshot` now holds the old one; if no reader has it, it is freed here, outside the lock.
}

std::uint64_t VecStore::total_rows() const {
    std::lock_guard lock(counter_mutex_);
    return total_rows_;
}

Result<std::shared_ptr<VecStore>> current_vec_store() {
    std::lock_guard lock(g_cell_mutex);
    if (!g_cell) return fail_text("VecStore 未初始化");
    return g_cell;
}

bool set_current_vec_store(std::shared_ptr<VecStore> store) {
    std::lock_guard lock(g_cell_mutex);
    if (g_cell) return false;
    g_cell = std::move(store);
    return true;
}

}  // namespace qm::db
