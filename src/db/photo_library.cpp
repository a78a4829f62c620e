// The door and reads of photo_library.hpp: searches and the hits they resolve through their
// snapshot, the library's pass-through reads, moves, the record of the model that made the
// vectors, and the vector store's open. Adding photos is photo_library_additions.cpp, removing
// them photo_library_removals.cpp.
#include "db/photo_library.hpp"

#include <unordered_map>

#include "core/log/logger.hpp"
#include "core/runtime.hpp"
#include "core/sqlite/sql_statement.hpp"
#include "db/photo_listing.hpp"
#include "db/photo_lookup.hpp"
#include "db/photo_rekey.hpp"
#include "db/photo_writes.hpp"
#include "db/row_maintenance.hpp"

namespace qm::db {
namespace {

// The target these lines have always carried; log filters select them by name.
constexpr std::string_view kLog = "quillmere_lib::ml::vector_db";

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
