// The adding side of photo_library.hpp: a batch of photos with their vectors (appended, or
// written over the rows a change of model retired) and the commit that numbers their rows, and
// the light rows listed before their embedding.
#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "core/fault_points.hpp"
#include "core/log/logger.hpp"
#include "core/sqlite/sql_statement.hpp"
#include "db/photo_library.hpp"
#include "db/photo_writes.hpp"

namespace qm::db {
namespace {

// The target these lines have always carried; log filters select them by name.
constexpr std::string_view kLog = "quillmere_lib::ml::vector_db";

bool usable_embedding(const PhotoRecord& r) {
    return r.has_embedding && r.embedding && r.embedding->size() == kEmbeddingDim &&
           std::all_of(r.embedding->begin(), r.embedding->end(), [](float v) { return std::isfinite(v); });
}

// The rows that the paths' photos own (they claim an embedding and name a row), one per photo.
Result<std::vector<PathRow>> owned_rows_of(LibraryDatabase& db, std::span<const std::string_view> paths) {
    auto conn = db.lock_connection();
    if (!conn) return std::unexpected(conn.error());
    auto stmt = core::Statement::prepare(
        *conn, "SELECT vec_row FROM photos WHERE path = ?1 AND has_embedding = 1 AND vec_row >= 0");
    if (!stmt) return std::unexpected(stmt.error());
    std::vector<PathRow> owners;
    for (std::string_view path : paths) {
        stmt->reset();
        if (auto b = stmt->bind_text(1, path); !b) return std::unexpected(b.error());
        auto more = stmt->step();
        if (!more) return std::unexpected(more.error());
        if (!*more) continue;
        auto row = stmt->column_int(0);
        if (!row) return std::unexpected(row.error());
        owners.push_back({std::string(path), static_cast<std::uint64_t>(*row)});
    }
    return owners;
}

// The rows the records' photos may take back: a photo pending with the row of a retired vector
// (remake_vectors), dead in the snapshot and no other photo's there, each row once.
Result<std::unordered_map<std::string, std::uint64_t>> retired_rows_of(LibraryDatabase& db, const VecSnapshot& snapshot,
                                                                       std::span<const PhotoRecord> records) {
    std::unordered_map<std::string, std::uint64_t> out;
    auto conn = db.lock_connection();
    if (!conn) return std::unexpected(conn.error());
    auto stmt = core::Statement::prepare(
        *conn, "SELECT vec_row FROM photos WHERE path = ?1 AND has_embedding = 0 AND vec_row >= 0");
    if (!stmt) return std::unexpected(stmt.error());
    std::unordered_set<std::uint64_t> taken;
    for (const PhotoRecord& r : records) {
        if (!usable_embedding(r)) continue;
        stmt->reset();
        if (auto b = stmt->bind_text(1, r.file.path); !b) return std::unexpected(b.error());
        auto more = stmt->step();
        if (!more) return std::unexpected(more.error());
        if (!*more) continue;
        auto row = stmt->column_int(0);
        if (!row) return std::unexpected(row.error());
        const auto at = static_cast<std::uint64_t>(*row);
        const std::string* owner = snapshot.path_of_row(at);
        if (at >= snapshot.rows() || snapshot.is_live(at) || (owner != nullptr && *owner != r.file.path)) continue;
        if (!taken.insert(at).second) continue;
        out.emplace(r.file.path, at);
    }
    return out;
}

// A batch's rows, each holding a vector only when its vector is usable, and those vectors as
// appends (new rows) and replacements (a row the photo had retired, taken again).
struct VectorPlan {
    std::vector<PhotoRecord> rows;
    std::vector<VecAppend> appends;
    std::vector<VecReplace> replacements;
};

VectorPlan plan_vectors(std::span<const PhotoRecord> records,
                        const std::unordered_map<std::string, std::uint64_t>& reusable) {
    VectorPlan plan{std::vector<PhotoRecord>(records.begin(), records.end()), {}, {}};
    for (PhotoRecord& r : plan.rows) {
        const bool usable = usable_embedding(r);
        if (!usable && r.has_embedding && r.embedding && r.embedding->size() == kEmbeddingDim)
            log::warn(kLog, "[VectorDb] add_photos: {} 的向量含非有限值，不写入向量行", r.file.path);
        r.has_embedding = usable;
    }
    for (std::size_t i = 0; i < plan.rows.size(); ++i) {
        if (!plan.rows[i].has_embedding) continue;
        if (const auto it = reusable.find(plan.rows[i].file.path); it != reusable.end())
            plan.replacements.push_back({it->second, plan.rows[i].file.path, *records[i].embedding});
        else
            plan.appends.push_back({plan.rows[i].file.path, *records[i].embedding});
    }
    return plan;
}

}  // namespace

Result<void> PhotoLibrary::add_photos(std::span<const PhotoRecord> records) {
    if (records.empty()) return {};
    auto store = vectors();
    if (!store) return std::unexpected(store.error());
    auto db = database();
    if (!db) return std::unexpected(db.error());

    std::lock_guard writer(writer_);
    auto reusable = retired_rows_of(**db, *(*store)->current_snapshot(), records);
    if (!reusable) return std::unexpected(reusable.error());

    // Vectors first, on the disk, then every row with its vec_row in one commit: a photo claims a
    // vector only in the commit that names a row already holding it. A failure at any step leaves
    // the database as it was (new photos absent or pending, a re-embedded photo on its old row).
    VectorPlan plan = plan_vectors(records, *reusable);
    std::vector<PhotoRecord>& rows = plan.rows;
    const std::vector<VecAppend>& batch = plan.appends;
    const std::vector<VecReplace>& replacements = plan.replacements;
    // The batch's photos that have no row yet are listed pending, if the disk takes that much;
    // every existing row stays as it was.
    const auto list_pending = [&] {
        std::vector<PhotoRecord> pending = rows;
        for (PhotoRecord& r : pending) r.has_embedding = false;
        if (auto listed = insert_missing_photos(**db, pending); !listed)
            log::warn(kLog, "[VectorDb] add_photos: 写入待嵌入的照片失败: {}", listed.error().message);
    };
    auto first = (*store)->append(batch);
    if (!first) {
        list_pending();
        return std::unexpected(first.error());
    }
    core::fault_point("index.vectors_appended");
    const auto undo_append = [&] {
        if (batch.empty()) return;
        std::vector<std::string_view> paths;
        for (const VecAppend& a : batch) paths.push_back(a.path);
        // The appended rows die and each re-embedded photo points at the row the database still
        // names, as the next open would have it; else a later delete of such a photo, going by
        // that row, would leave its new vector matching searches.
        std::vector<std::uint64_t> appended(batch.size());
        for (std::size_t i = 0; i < appended.size(); ++i) appended[i] = *first + i;
        if (auto owners = owned_rows_of(**db, paths); owners)
            (*store)->retire_and_repoint(appended, *owners);
        else {
            log::warn(kLog, "[VectorDb] add_photos: 读取旧向量行失败: {}", owners.error().message);
            (*store)->mark_rows_deleted(appended);
        }
    };
    if (auto replaced = (*store)->replace(replacements); !replaced) {
        undo_append();
        list_pending();
        return replaced;
    }
    core::fault_point("index.vectors_replaced");
    std::vector<PathRow> numbered;
    numbered.reserve(batch.size() + replacements.size());
    for (std::size_t i = 0; i < batch.size(); ++i) numbered.push_back({std::string(batch[i].path), *first + i});
    for (const VecReplace& r : replacements) numbered.push_back({std::string(r.path), r.row});
    if (auto written = write_photos_with_rows(**db, rows, numbered); !written) {
        undo_append();
        std::vector<std::uint64_t> replaced_rows;
        for (const VecReplace& r : replacements) replaced_rows.push_back(r.row);
        (*store)->mark_rows_deleted(replaced_rows);  // pending again, as the database has them
        list_pending();
        return written;
    }
    core::fault_point("index.rows_numbered");
    return {};
}

Result<void> PhotoLibrary::add_light_rows(std::span<const PhotoRecord> rows) {
    if (rows.empty()) return {};
    auto db = database();
    if (!db) return std::unexpected(db.error());
    std::lock_guard writer(writer_);
    return upsert_photos_batch(**db, rows);
}

}  // namespace qm::db
