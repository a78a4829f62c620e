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

namespace {

constexpr std::string_view kLog = "quillmere_lib::db::vec_store";
constexpr const char* kSwapIncomplete = "向量文件压实未完成换入，重启后自动恢复";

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
