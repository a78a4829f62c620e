#include "db/photo_library.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <string_view>
#include <unordered_map>

#include "core/fault_points.hpp"
#include "core/log/logger.hpp"
#include "core/path_rules.hpp"
#include "core/runtime.hpp"
#include "db/photo_listing.hpp"
#include "db/photo_lookup.hpp"
#include "db/photo_rekey.hpp"
#include "db/photo_writes.hpp"
#include "db/row_maintenance.hpp"
#include "db/sql/path_lists.hpp"
#include "core/sqlite/sql_statement.hpp"

namespace qm::db {
namespace {

// The target these lines have always carried; log filters select them by name.
constexpr std::string_view kLog = "quillmere_lib::ml::vector_db";

bool usable_embedding(const PhotoRecord& r) {
    return r.has_embedding && r.embedding && r.embedding->size() == kEmbeddingDim &&
           std::all_of(r.embedding->begin(), r.embedding->end(), [](float v) { return std::isfinite(v); });
}

// The vector rows of the paths, a chunk of them to a statement, under one lock hold.
Result<std::vector<std::uint64_t>> vector_rows_of(LibraryDatabase& db, std::span<const std::string> paths) {
    auto conn = db.lock_connection();
    if (!conn) return std::unexpected(conn.error());
    std::vector<std::uint64_t> rows;
    auto done = for_each_path_chunk(paths, [&](std::span<const std::string> chunk, const std::string& list) -> Result<void> {
        auto stmt = core::Statement::prepare(
            *conn, fmt::format("SELECT vec_row FROM photos WHERE path IN ({}) AND vec_row >= 0", list));
        if (!stmt) return std::unexpected(stmt.error());
        for (std::size_t i = 0; i < chunk.size(); ++i)
            if (auto b = stmt->bind_text(static_cast<int>(i + 1), chunk[i]); !b) return b;
        return core::for_each_row(*stmt, [&](const core::Statement& s) -> Result<void> {
            auto row = s.column_int(0);
            if (!row) return std::unexpected(row.error());
            if (*row >= 0) rows.push_back(static_cast<std::uint64_t>(*row));
            return {};
        });
    });
    if (!done) return std::unexpected(done.error());
    return rows;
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

// Every photo pending, its row kept, and the new model recorded with the remaking under way, in
// one transaction; answers the photos marked.
Result<std::uint64_t> unclaim_all_for_model(LibraryDatabase& db, std::string_view model) {
    auto conn = db.lock_connection();
    if (!conn) return std::unexpected(conn.error());
    auto tx = core::Transaction::begin(*conn, "BEGIN IMMEDIATE");
    if (!tx) return std::unexpected(tx.error());
    auto unclaim = core::Statement::prepare(*conn, "UPDATE photos SET has_embedding = 0 WHERE has_embedding = 1");
    if (!unclaim) return std::unexpected(unclaim.error());
    if (auto done = unclaim->run(); !done) return std::unexpected(done.error());
    const auto marked = static_cast<std::uint64_t>(core::changes(*conn));
    auto kv = core::Statement::prepare(*conn, "INSERT INTO app_kv(k, v) VALUES (?1, ?2) ON CONFLICT(k) DO UPDATE SET v = ?2");
    if (!kv) return std::unexpected(kv.error());
    for (const auto& [key, value] : {std::pair{kVectorModelKey, model}, std::pair{kVectorsRemakingKey, std::string_view(marked > 0 ? "1" : "0")}}) {
        kv->reset();
        auto done = kv->bind_text(1, key);
        if (done) done = kv->bind_text(2, value);
        if (done) done = kv->run();
        if (!done) return std::unexpected(done.error());
    }
    if (auto c = tx->commit(); !c) return std::unexpected(c.error());
    return marked;
}

Result<std::uint64_t> run_changes(LibraryDatabase& db, std::string_view sql) {
    auto conn = db.lock_connection();
    if (!conn) return std::unexpected(conn.error());
    auto stmt = core::Statement::prepare(*conn, sql);
    if (!stmt) return std::unexpected(stmt.error());
    if (auto r = stmt->run(); !r) return std::unexpected(r.error());
    return static_cast<std::uint64_t>(core::changes(*conn));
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

PhotoLibrary& PhotoLibrary::shared() {
    static PhotoLibrary instance([] { return read_db(); },
                             []() -> std::shared_ptr<VecStore> {
                                 auto store = current_vec_store();
                                 return store ? *store : nullptr;
                             });
    return instance;
}

Result<LibraryDatabase*> PhotoLibrary::database() const {
    LibraryDatabase* db = db_ ? db_() : nullptr;
    if (db == nullptr) return fail_text("relational_db 未初始化");
    return db;
}

Result<std::shared_ptr<VecStore>> PhotoLibrary::vectors() const {
    auto store = store_ ? store_() : nullptr;
    if (!store) return fail_text("VecStore 未初始化");
    return store;
}

Result<std::vector<SearchResult>> PhotoLibrary::search(std::span<const float> query, std::size_t k) {
    auto store = vectors();
    if (!store) return std::unexpected(store.error());
    if (query.size() != kEmbeddingDim) return fail("查询向量维度 {} 与存储 {} 不匹配", query.size(), kEmbeddingDim);
    const auto snapshot = (*store)->current_snapshot();
    if (k == 0 || snapshot->live_rows() == 0) return std::vector<SearchResult>();
    const auto hits = snapshot->top_k(query, k, &core::parallel_arena());
    return hits_to_results(hits, *snapshot);
}

Result<std::vector<SearchResult>> PhotoLibrary::hits_to_results(std::span<const SearchHit> hits,
                                                            const VecSnapshot& snapshot) {
    std::vector<SearchResult> out;
    if (hits.empty()) return out;
    // The paths are the snapshot's own, alive while the caller holds it; a path speaks for one row
    // only, so each names one result.
    std::vector<std::string_view> paths;
    std::unordered_map<std::string_view, std::size_t> place;
    paths.reserve(hits.size());
    place.reserve(hits.size());
    out.reserve(hits.size());
    for (const SearchHit& hit : hits) {
        if (hit.row >= snapshot.rows()) continue;
        const std::string* path = snapshot.path_of_row(hit.row);
        // Only the row the path index names for the path speaks for it.
        if (path == nullptr || snapshot.path_index().find(*path) != hit.row) continue;
        place.emplace(*path, out.size());
        paths.push_back(*path);
        SearchResult& r = out.emplace_back();
        r.path = *path;
        r.distance = 1.0f - hit.score;
    }
    auto db = database();
    if (!db) return std::unexpected(db.error());
    auto read = read_listings_of_paths(**db, paths, [&](const ListingRowView& row) {
        const auto it = place.find(row.path);
        if (it == place.end()) return;
        out[it->second].meta = to_listing_row(row).meta;
    });
    if (!read) return std::unexpected(read.error());
    return out;
}

Result<std::vector<std::pair<std::string, std::vector<float>>>> PhotoLibrary::all_vectors() {
    auto store = vectors();
    if (!store) return std::unexpected(store.error());
    const auto snapshot = (*store)->current_snapshot();
    std::vector<std::pair<std::string, std::vector<float>>> out;
    out.reserve(snapshot->live_rows());
    snapshot->for_each_live_row([&](std::uint64_t, const std::string& path, std::span<const float> values) {
        out.emplace_back(path, std::vector<float>(values.begin(), values.end()));
    });
    return out;
}

Result<std::unordered_set<std::string>> PhotoLibrary::load_known_image_ids() {
    auto db = database();
    if (!db) return std::unexpected(db.error());
    return get_all_image_ids(**db);
}

Result<KnownPhotos> PhotoLibrary::known_or_changed(std::span<const std::string> paths) {
    auto db = database();
    if (!db) return std::unexpected(db.error());
    return db::known_or_changed(**db, paths);
}

Result<std::vector<std::string>> PhotoLibrary::paths_pending_embedding() {
    auto db = database();
    if (!db) return std::unexpected(db.error());
    return db::paths_pending_embedding(**db);
}

Result<std::vector<DirCount>> PhotoLibrary::count_photos_under_dirs(std::span<const std::string> dirs) {
    auto db = database();
    if (!db) return std::unexpected(db.error());
    return count_paths_under_dirs(**db, dirs);
}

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

Result<std::optional<std::string>> PhotoLibrary::vector_model() {
    auto db = database();
    if (!db) return std::unexpected(db.error());
    return (*db)->get_kv(kVectorModelKey);
}

Result<void> PhotoLibrary::record_vector_model(std::string_view model) {
    auto db = database();
    if (!db) return std::unexpected(db.error());
    return (*db)->set_kv(kVectorModelKey, model);
}

Result<std::uint64_t> PhotoLibrary::remake_vectors(std::string_view model) {
    auto db = database();
    if (!db) return std::unexpected(db.error());
    std::lock_guard writer(writer_);
    auto marked = unclaim_all_for_model(**db, model);
    if (!marked) return std::unexpected(marked.error());
    remaking_.store(*marked > 0 ? 1 : 0);
    if (auto store = store_ ? store_() : nullptr) {
        const auto snapshot = store->current_snapshot();
        std::vector<std::uint64_t> live;
        live.reserve(snapshot->live_rows());
        for (std::uint64_t row = 0; row < snapshot->rows(); ++row)
            if (snapshot->is_live(row)) live.push_back(row);
        store->mark_rows_deleted(live);
    }
    return *marked;
}

bool PhotoLibrary::remaking_vectors() {
    int known = remaking_.load();
    if (known >= 0) return known == 1;
    auto db = database();
    if (!db) return false;
    auto value = (*db)->get_kv(kVectorsRemakingKey);
    if (!value) return false;
    known = value->has_value() && **value == "1" ? 1 : 0;
    int unread = -1;
    remaking_.compare_exchange_strong(unread, known);
    return remaking_.load() == 1;
}

Result<void> PhotoLibrary::finish_remaking_vectors() {
    if (!remaking_vectors()) return {};
    auto db = database();
    if (!db) return std::unexpected(db.error());
    if (auto cleared = (*db)->set_kv(kVectorsRemakingKey, "0"); !cleared) return cleared;
    remaking_.store(0);
    return {};
}

Result<void> PhotoLibrary::add_light_rows(std::span<const PhotoRecord> rows) {
    if (rows.empty()) return {};
    auto db = database();
    if (!db) return std::unexpected(db.error());
    std::lock_guard writer(writer_);
    return upsert_photos_batch(**db, rows);
}

Result<void> PhotoLibrary::delete_photos(std::span<const std::string> paths) {
    if (paths.empty()) return {};
    auto db = database();
    if (!db) return std::unexpected(db.error());
    std::lock_guard writer(writer_);
    return delete_photos_locked(**db, paths);
}

Result<std::vector<PhotoMove>> PhotoLibrary::move_photos(std::span<const PhotoMove> moves) {
    if (moves.empty()) return std::vector<PhotoMove>{};
    auto db = database();
    if (!db) return std::unexpected(db.error());
    // Under the writer lock: a compaction between the two steps would renumber the rows the
    // snapshot is about to rename.
    std::lock_guard writer(writer_);
    auto moved = rekey_photos(**db, moves);
    if (!moved) return std::unexpected(moved.error());
    if (auto store = store_ ? store_() : nullptr; store && !moved->empty()) {
        const std::size_t rows = store->move_paths(*moved);
        log::info(kLog, "[VectorDb] move_photos: {} 张照片改到新路径（向量行 {} 条随之）", moved->size(), rows);
    }
    return moved;
}

Result<void> PhotoLibrary::delete_photos_locked(LibraryDatabase& db, std::span<const std::string> paths) {
    auto rows = vector_rows_of(db, paths);
    if (!rows) return std::unexpected(rows.error());
    // Noted first, so that from here on a crash ends in the whole removal, never in photos whose
    // vectors a compaction already took (listed, searchable by nothing, embedded again).
    if (auto noted = note_photo_removals(db, paths); !noted) return noted;
    core::fault_point("removal.noted");
    const auto store = store_ ? store_() : nullptr;
    if (store) {
        assert(photo_removals_noted(db, paths).value_or(false) && "vectors die only after their photos' notes");
        store->mark_rows_deleted(*rows);
        core::fault_point("removal.vectors_dead");
        // Rows retired for a new model wait to be written over, in place: compaction would drop them.
        if (store->should_compact() && !remaking_vectors()) {
            const std::uint64_t before = store->total_rows();
            // The store renumbers vec_row through the database journal in the same step.
            if (auto compacted = store->compact(); !compacted) {
                log::warn(kLog, "[VectorDb] delete 后压实失败: {}", compacted.error().message);
            } else {
                log::info(kLog, "[VectorDb] delete 触发压实：旧 {} 行 → 新 {} 行", before, store->total_rows());
            }
        }
    }
    // Rows go only after every vector of theirs died: a search in between finds none of them,
    // so no hit names a photo whose row is gone.
    assert((!store || store->current_snapshot()->rows_for_candidate_paths(paths).empty()) &&
           "rows go only after their photos' vectors");
    core::fault_point("removal.before_rows");
    auto deleted = drop_removed_photos(db, paths);
    if (!deleted) {
        // The photos stay, and so must stay after a restart; their vectors, dead in memory only,
        // come back live at the next open (or, compacted away, are embedded again).
        if (auto withdrawn = withdraw_photo_removals(db, paths); !withdrawn)
            log::warn(kLog, "[VectorDb] delete 失败后撤回待移除记录失败: {}", withdrawn.error().message);
        return std::unexpected(deleted.error());
    }
    core::fault_point("removal.rows_dropped");
    return {};
}

Result<std::uint64_t> PhotoLibrary::clear_all() {
    auto db = database();
    if (!db) return std::unexpected(db.error());
    std::lock_guard writer(writer_);
    auto count = clear_photos(**db);
    if (!count) return std::unexpected(count.error());
    if (auto store = store_ ? store_() : nullptr) {
        std::vector<std::uint64_t> every(store->total_rows());
        for (std::uint64_t i = 0; i < every.size(); ++i) every[i] = i;
        store->mark_rows_deleted(every);
        // Rewritten even when nothing was live, so the file holds no row afterwards.
        if (auto compacted = store->compact(); !compacted)
            log::warn(kLog, "[VectorDb] 清空后压实失败: {}", compacted.error().message);
    }
    // Nothing is left to make again: searches are no longer incomplete.
    if (auto finished = finish_remaking_vectors(); !finished)
        log::warn(kLog, "[VectorDb] 清空后结束向量重建失败: {}", finished.error().message);
    log::info(kLog, "[VectorDb] 清空 {} 条记录", *count);
    return *count;
}

Result<std::vector<std::string>> PhotoLibrary::delete_by_dir_prefix(std::string_view dir) {
    auto db = database();
    if (!db) return std::unexpected(db.error());
    const std::string prefix = core::normalize_path(dir) + "/";
    std::lock_guard writer(writer_);
    auto all = get_all_paths(**db);
    if (!all) return std::unexpected(all.error());
    std::vector<std::string> under;
    for (auto& path : *all)
        if (core::normalize_path(path).starts_with(prefix)) under.push_back(std::move(path));
    if (under.empty()) return under;
    if (auto r = delete_photos_locked(**db, under); !r) return std::unexpected(r.error());
    log::info(kLog, "[VectorDb] delete_by_dir_prefix: 移除 {} 条 {}", under.size(), dir);
    return under;
}

Result<std::uint64_t> PhotoLibrary::repair() {
    auto db = database();
    if (!db) return std::unexpected(db.error());
    // "+has_embedding": the rows are found by the vec_row index (the few without a vector), not by
    // has_embedding's, which at a million embedded photos walks every row under a write lock.
    auto changed = run_changes(**db, "UPDATE photos SET has_embedding = 0 WHERE +has_embedding = 1 AND vec_row < 0");
    if (!changed) return std::unexpected(changed.error());
    if (*changed > 0)
        log::warn(kLog, "[VectorDb] repair: {} 行 has_embedding=true 但 vec_row<0，回置为 false", *changed);
    return *changed;
}

Result<std::uint64_t> PhotoLibrary::dedup_image_records() {
    auto db = database();
    if (!db) return std::unexpected(db.error());
    // The rows to go: every row of a path stored more than once but the one with the lowest id.
    constexpr std::string_view kDoomed =
        "SELECT id FROM photos WHERE path IN (\n"
        "                    SELECT path FROM photos GROUP BY path HAVING COUNT(*) > 1\n"
        "                ) AND id NOT IN (\n"
        "                    SELECT MIN(id) FROM photos GROUP BY path HAVING COUNT(*) > 1\n"
        "                )";

    {
        // Most starts have nothing to remove: one walk of the path index on the scanner finds that
        // out without the write lock and the three passes below, which the window's reads would
        // wait behind. A row written after this check is no different from one written after
        // the removal.
        auto scan = (*db)->lock_scanner();
        if (!scan) return std::unexpected(scan.error());
        auto any = core::Statement::prepare(*scan, "SELECT 1 FROM photos GROUP BY path HAVING COUNT(*) > 1 LIMIT 1");
        if (!any) return std::unexpected(any.error());
        auto found = any->step();
        if (!found) return std::unexpected(found.error());
        if (!*found) return 0;
    }
    std::lock_guard writer(writer_);
    std::vector<std::uint64_t> orphaned;
    std::vector<PathRow> survivors;
    std::uint64_t deleted = 0;
    {
        auto conn = (*db)->lock_connection();
        if (!conn) return std::unexpected(conn.error());
        auto tx = core::Transaction::begin(*conn, "BEGIN IMMEDIATE");
        if (!tx) return std::unexpected(tx.error());
        // Their vectors, unless a surviving row points at the same one: dead with the rows, or
        // they would go on matching searches as photos that are no longer there.
        auto rows = core::Statement::prepare(
            *conn, fmt::format("SELECT DISTINCT vec_row FROM photos WHERE id IN ({0}) AND vec_row >= 0 AND vec_row NOT "
                               "IN (SELECT vec_row FROM photos WHERE id NOT IN ({0}))",
                               kDoomed));
        if (!rows) return std::unexpected(rows.error());
        auto orphans_read = core::for_each_row(*rows, [&](const core::Statement& s) -> Result<void> {
            auto row = s.column_int(0);
            if (!row) return std::unexpected(row.error());
            orphaned.push_back(static_cast<std::uint64_t>(*row));
            return {};
        });
        if (!orphans_read) return std::unexpected(orphans_read.error());
        // The kept rows' own vectors: the snapshot's path index may name a removed row's vector
        // for the path (the open lets the highest row win), and the photo would drop out of every
        // search until the next start.
        auto kept = core::Statement::prepare(*conn,
                                       "SELECT path, vec_row FROM photos WHERE id IN (SELECT MIN(id) FROM photos GROUP "
                                       "BY path HAVING COUNT(*) > 1) AND has_embedding = 1 AND vec_row >= 0");
        if (!kept) return std::unexpected(kept.error());
        auto survivors_read = core::for_each_row(*kept, [&](const core::Statement& s) -> Result<void> {
            auto path = s.column_text(0);
            if (!path) return std::unexpected(path.error());
            auto row = s.column_int(1);
            if (!row) return std::unexpected(row.error());
            survivors.push_back({std::move(*path), static_cast<std::uint64_t>(*row)});
            return {};
        });
        if (!survivors_read) return std::unexpected(survivors_read.error());
        auto remove = core::Statement::prepare(*conn, fmt::format("DELETE FROM photos WHERE id IN (\n                {}\n            )", kDoomed));
        if (!remove) return std::unexpected(remove.error());
        if (auto r = remove->run(); !r) return std::unexpected(r.error());
        deleted = static_cast<std::uint64_t>(core::changes(*conn));
        if (auto c = tx->commit(); !c) return std::unexpected(c.error());
    }
    // After the commit, still under the writer lock, as one snapshot: a failed commit leaves the
    // store as it was, and a stop before this line is harmless (the next open builds the same
    // state from the rows the database kept).
    if (auto store = store_ ? store_() : nullptr) store->retire_and_repoint(orphaned, survivors);
    if (deleted > 0) log::info(kLog, "[VectorDb] dedup_image_records: 删除 {} 条重复", deleted);
    return deleted;
}

Result<std::shared_ptr<VecStore>> open_vector_store(LibraryDatabase& db, const std::filesystem::path& data_dir) {
    auto journal = std::make_shared<PhotoRowJournal>(db);
    // The file is read on the pool while the rows come from the database. An interrupted
    // compaction only swaps files at open: the database already holds the numbering that goes
    // with the file the store ends up reading, so the rows may be read after it.
    auto opening = VecStoreOpening::begin(data_dir, kEmbeddingDim, {journal, &core::parallel_arena()});
    if (!opening) return std::unexpected(opening.error());
    auto entries = load_vec_rows(db);
    if (!entries) return std::unexpected(entries.error());
    auto opened = std::move(*opening).finish(std::move(*entries));
    if (!opened) return std::unexpected(opened.error());
    if (!opened->paths_without_vector.empty()) {
        auto marked = mark_embeddings_missing(db, opened->paths_without_vector);
        // A library that cannot be written is still searched by the vectors it has.
        if (!marked && !opened->store->read_only()) return std::unexpected(marked.error());
        if (marked) log::warn(kLog, "[VectorDb] {} 张照片的向量丢失，已回置为未嵌入，等待重新嵌入", *marked);
    }
    return opened->store;
}

Result<std::shared_ptr<VecStore>> open_shared_vector_store(LibraryDatabase& db, const std::filesystem::path& data_dir) {
    if (auto existing = current_vec_store()) return *existing;
    auto store = open_vector_store(db, data_dir);
    if (!store) return store;
    if (!set_current_vec_store(*store)) return current_vec_store();
    return store;
}

}  // namespace qm::db
