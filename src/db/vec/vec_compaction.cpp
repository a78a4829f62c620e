/*
 * Rewrites a vector file down to its live rows and settles a rewrite that was cut short. The file
 * writer and the snapshot builder both walk the old snapshot in ascending row order and skip dead
 * rows, so a row's position in the new file equals its number in the new snapshot and in the row
 * map. That agreement holds only if both are given the same snapshot with the same live rows.
 * Recovery relies on the journal's flag and the temporary file's presence to tell how far a run
 * got.
 */
#include "db/vec/vec_compaction.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <system_error>

#include <fcntl.h>

#include "core/log/logger.hpp"

namespace qm::db {
namespace {

constexpr std::string_view kLog = "quillmere_lib::db::vec_compaction";
constexpr std::size_t kWriteRows = 1024;

std::atomic<CompactionCrashPoint> g_crash_point{CompactionCrashPoint::none};

}  // namespace

namespace compaction_testing {
void crash_at(CompactionCrashPoint point) { g_crash_point.store(point); }
bool should_crash(CompactionCrashPoint point) {
    // Without this guard, asking about none while nothing is armed would match the idle switch and
    // report a crash.
    if (point == CompactionCrashPoint::none) return false;
    CompactionCrashPoint expected = point;
    // The exchange disarms the switch in the same step that matches it, so one arming fires once;
    // a different armed point stays armed.
    return g_crash_point.compare_exchange_strong(expected, CompactionCrashPoint::none);
}
}  // namespace compaction_testing

std::filesystem::path compact_file_path(const std::filesystem::path& vec_file) {
    std::filesystem::path temp = vec_file;
    // vec.f16 becomes vec.f16.compact in the same folder, which keeps the later rename within one
    // directory.
    temp.replace_extension("f16.compact");
    return temp;
}

Result<void> resolve_pending_compaction(const std::filesystem::path& vec_file, CompactionJournal& journal) {
    const auto pending = journal.compaction_pending();
    if (!pending) return std::unexpected(pending.error());
    const auto temp = compact_file_path(vec_file);
    std::error_code ec;
    const bool temp_exists = std::filesystem::exists(temp, ec);
    if (*pending) {
        if (temp_exists) {
            // The rename comes before the flag is cleared: if it fails, the flag stays set and the
            // next call tries again.
            if (auto moved = durable_rename(temp, vec_file); !moved)
                return fail("压实替换文件失败: {}", moved.error().message);
            log::info(kLog, "[VecStore] 完成上次中断的压实：{} 已换入", temp.string());
        }
        // Also reached with no temporary file, as after a crash between rename and clearing; then
        // only the flag is left to settle.
        if (auto cleared = journal.clear_compaction_pending(); !cleared) return cleared;
        return {};
    }
    if (temp_exists) {
        std::filesystem::remove(temp, ec);
        log::info(kLog, "[VecStore] 丢弃未生效的压实临时文件 {}", temp.string());
    }
    return {};
}

Result<FileHandle> write_compact_file(const VecSnapshot& snapshot, const std::filesystem::path& temp_file) {
    auto file = FileHandle::open(temp_file, O_RDWR | O_CREAT | O_TRUNC);
    if (!file) return fail("创建压实临时文件失败: {}", file.error().message);
    // Before the renumbering nothing refers to the temporary file; one cut short by a full disk
    // would go on holding the disk's last free bytes, failing every later write until a restart.
    auto abandon = [&](const Error& error) -> Result<FileHandle> {
        *file = FileHandle();
        std::error_code ec;
        std::filesystem::remove(temp_file, ec);
        return fail("压实写入失败: {}", error.message);
    };
    const std::size_t dim = snapshot.dim();
    const std::size_t row_bytes = dim * 2;
    std::vector<std::uint8_t> buffer;
    // A batch is flushed on reaching kWriteRows rows, so the buffer never outgrows this
    // reservation.
    buffer.reserve(kWriteRows * row_bytes);
    std::uint64_t offset = 0;
    auto flush = [&]() -> Result<void> {
        if (buffer.empty()) return {};
        if (auto written = file->write_at(buffer.data(), buffer.size(), offset); !written) return written;
        // Moves on only after a successful write, so batches lie end to end without gaps.
        offset += buffer.size();
        buffer.clear();
        return {};
    };
    for (std::uint64_t row = 0; row < snapshot.rows(); ++row) {
        if (!snapshot.is_live(row)) continue;
        const std::size_t at = buffer.size();
        buffer.resize(at + row_bytes);
        // Memory holds the file's own halves, so each row goes back bit for bit.
        std::memcpy(buffer.data() + at, snapshot.row_halves(row).data(), row_bytes);
        if (buffer.size() >= kWriteRows * row_bytes) {
            if (auto flushed = flush(); !flushed) return abandon(flushed.error());
            // Returns without abandon, since a killed process would leave its partial file behind
            // too.
            if (compaction_testing::should_crash(CompactionCrashPoint::while_writing_temp))
                return fail("压实写入失败: {}", "injected crash");
        }
    }
    // Writes the last, partial batch: 2500 live rows go out as 1024, 1024 and 452.
    if (auto flushed = flush(); !flushed) return abandon(flushed.error());
    if (compaction_testing::should_crash(CompactionCrashPoint::while_writing_temp))
        return fail("压实写入失败: {}", "injected crash");
    if (auto synced = file->sync(); !synced) return abandon(synced.error());
    return std::move(*file);
}

CompactedSnapshot build_compacted_snapshot(const VecSnapshot& old) {
    CompactedSnapshot out;
    out.old_to_new.reserve(old.live_rows());
    std::vector<std::int64_t> new_row(old.rows(), -1);
    for (std::uint64_t row = 0; row < old.rows(); ++row) {
        if (!old.is_live(row)) continue;
        // The new number is the count of survivors so far: with rows 1 and 3 of five dead, 0, 2, 4
        // become 0, 1, 2.
        new_row[row] = static_cast<std::int64_t>(out.old_to_new.size());
        out.old_to_new.emplace_back(row, out.old_to_new.size());
    }

    auto snapshot = std::make_shared<VecSnapshot>(old.dim());
    snapshot->extend_to(out.old_to_new.size(), false);
    for (const auto& [from, to] : out.old_to_new) {
        std::copy_n(old.row_halves(from).data(), old.dim(), snapshot->new_row_halves(to));
        snapshot->set_live(to, true);
    }
    // Every index entry whose row survives follows its row; paths of dead rows are dropped.
    old.path_index().for_each([&](const std::shared_ptr<const std::string>& path, std::uint64_t from) {
        // The bounds test must come first, as it guards the lookup; -1 marks a dead row.
        if (from >= new_row.size() || new_row[from] < 0) return;
        const auto to = static_cast<std::uint64_t>(new_row[from]);
        snapshot->assign_path(path, to);
        // Several paths may lead to one row; only the one the old row names as its own becomes the
        // new row's path.
        const std::string* own = old.path_of_row(from);
        if (own != nullptr && *own == *path) snapshot->set_row_path(to, path);
    });
    out.snapshot = std::move(snapshot);
    return out;
}

}  // namespace qm::db
