// The open of the vector store (VecStoreOpening, VecStore::open): the file read on the pool while
// the caller reads the database's rows, then both reconciled into the first snapshot.
#include "db/vec/vec_store.hpp"

#include <algorithm>
#include <cassert>
#include <chrono>
#include <exception>
#include <optional>
#include <system_error>

#include <fcntl.h>

#include <oneapi/tbb/task_group.h>

#include "core/log/logger.hpp"
#include "core/parallel_join.hpp"
#include "db/vec/vec_file_rows.hpp"
#include "db/vec/vec_row_owners.hpp"

namespace qm::db {

namespace {

constexpr std::string_view kLog = "quillmere_lib::db::vec_store";

}  // namespace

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

}  // namespace qm::db
