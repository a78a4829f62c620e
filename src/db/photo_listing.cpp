/*
 * Reads photo rows in two ways: as one sorted page of the table, or as lookups of given paths or
 * ids, cut into chunks that fit a few prepared statements. Listing rows go to a sink as views into
 * the running statement, and the forms that return a container are sinks that copy what they keep.
 * The functions that take a LibraryDatabase hold its connection lock while they step, so sinks run
 * under that lock; read_listing_rows, read_ids and read_id_rows work on a statement whose caller
 * holds it. An error ends the walk, but a sink keeps the rows it was handed before.
 */
#include "db/photo_listing.hpp"

#include <algorithm>
#include <array>

#include "db/sql/sql_query.hpp"

namespace qm::db {
namespace {

// Also the last of kLookupWidths, so a full chunk has a statement with enough slots for it.
constexpr std::size_t kLookupChunk = 500;
// Positions matter here: seven texts at 0..6, three integers at 7..9, and the id that
// id_lookup_statement adds at 10. A column put in or moved shifts what read_listing_view and
// read_id_rows read.
constexpr std::string_view kMetaColumns = kListingColumns;
// The "name" sort's first key, as the expression index idx_photos_file_name (schema step 24)
// writes it: the two texts must stay the same for the index to serve the order.
constexpr std::string_view kFileNameOrder = "substr(path, length(rtrim(path, replace(path, '/', ''))) + 1) COLLATE NOCASE";
// The lookup statement's widths: a lookup binds its paths into the narrowest that holds them and
// leaves the rest NULL (matching nothing), so a few fixed texts stay prepared in the connection's
// cache whatever the count, instead of a text of its own per count.
constexpr std::size_t kLookupWidths[] = {10, 100, kLookupChunk};

}  // namespace

// Columns 0..9 in kMetaColumns order.
Result<ListingRowView> read_listing_view(const core::Statement& s) {
    // The array sizes mark where the texts end and the integers begin: seven from column 0, then
    // three from column 7.
    std::array<std::string_view, 7> texts;
    std::array<std::int32_t, 3> ints;
    if (auto read = s.column_views(0, texts, ints); !read) return std::unexpected(read.error());
    // Filled by position, so the fields of ListingRowView must keep the column order: two texts
    // swapped there would still compile and show, say, the lens as the camera.
    return ListingRowView{texts[0], texts[1], texts[2], texts[3], texts[4], texts[5], texts[6],
                          ints[0],  ints[1],  ints[2]};
}

// Copies the texts out of the view, so the row may outlive the statement's next step; what a sink
// keeps has to pass through a copy like this one.
ListingRow to_listing_row(const ListingRowView& v) {
    ListingRow row;
    row.path = v.path;
    PhotoMetadata& m = row.meta.photo;
    m.datetime = v.datetime;
    m.camera = v.camera;
    m.lens = v.lens;
    m.gps = v.gps;
    m.location = v.location;
    m.location_district = v.location_district;
    m.width = v.width;
    m.height = v.height;
    row.meta.rating = v.rating;
    return row;
}

// The way back from to_listing_row, without copying: a temporary string passed as the path would
// leave the view dangling. Filled by position, as in read_listing_view.
ListingRowView listing_view(const std::string& path, const PhotoMeta& meta) {
    const PhotoMetadata& m = meta.photo;
    return {path, m.datetime, m.camera, m.lens, m.gps, m.location, m.location_district, m.width, m.height, meta.rating};
}

std::size_t page_reserve(std::int64_t limit) {
    constexpr std::int64_t kMost = 2'000;  // the default page of the library listing
    // Clamped before the cast, since a negative limit turned into size_t would ask for an enormous
    // reserve. So -1 gives 0, 50 gives 50 and 1000000 gives 2000; a longer page just grows the
    // vector.
    return static_cast<std::size_t>(std::clamp<std::int64_t>(limit, 0, kMost));
}

// The sink returns nothing and so cannot stop the walk; only the end of the rows or a failed read
// does.
Result<void> read_listing_rows(core::Statement& stmt, const ListingRowSink& sink) {
    return core::for_each_row(stmt, [&](const core::Statement& s) -> Result<void> {
        auto row = read_listing_view(s);
        if (!row) return std::unexpected(row.error());
        sink(*row);
        return {};
    });
}

namespace {

// The result is pasted into the SQL text, because a column or expression cannot be bound as a
// parameter; it comes only from the literals here.
std::string_view sort_expression(SortField f) {
    switch (f) {
        case SortField::dimensions: return "width * height";  // the text of the expression index
        case SortField::path: return "path";
        case SortField::rating: return "rating";
        case SortField::name: break;  // two keys: see list_photos_sorted
        case SortField::datetime: break;
    }
    // Reached for datetime, and for name if it were asked here.
    return "datetime";
}

}  // namespace

Result<void> list_photos_sorted(LibraryDatabase& db, std::int64_t limit, std::int64_t offset, SortField sort,
                                SortDir dir, const ListingRowSink& sink) {
    const std::string_view way = dir == SortDir::asc ? "ASC" : "DESC";
    // The file's name is what the path holds after its last '/' (rtrim takes off every character
    // but '/' from the end): the text of the expression index, so the order is read, not sorted.
    const std::string order =
        sort == SortField::name ? fmt::format("{} {}, path {}", kFileNameOrder, way, way) : fmt::format("{} {}", sort_expression(sort), way);
    // Only the order is part of the text, while limit and offset are bound: five orders in two
    // directions make at most ten texts for the statement cache, whatever page is asked for.
    const std::string sql = fmt::format("SELECT {} FROM photos ORDER BY {} LIMIT ?1 OFFSET ?2", kMetaColumns, order);
    // The grid's pages: never behind an indexing batch's write.
    auto conn = db.lock_reader();
    if (!conn) return std::unexpected(conn.error());
    auto stmt = conn->prepare_cached(sql);
    if (!stmt) return std::unexpected(stmt.error());
    if (auto b = stmt->bind_int(1, limit); !b) return std::unexpected(b.error());
    if (auto b = stmt->bind_int(2, offset); !b) return std::unexpected(b.error());
    return read_listing_rows(*stmt, sink);
}

Result<std::vector<ListingRow>> list_photos_sorted(LibraryDatabase& db, std::int64_t limit, std::int64_t offset,
                                                   SortField sort, SortDir dir) {
    std::vector<ListingRow> out;
    out.reserve(page_reserve(limit));
    auto read = list_photos_sorted(db, limit, offset, sort, dir,
                                   [&out](const ListingRowView& row) { out.push_back(to_listing_row(row)); });
    // Rows collected before the failure are dropped with the vector.
    if (!read) return std::unexpected(read.error());
    return out;
}

namespace {

// The texts of a lookup `head` IN (?1, ...) in each of the lookup widths.
std::vector<std::string> lookup_texts(std::string_view head) {
    // One text per width, in the order of kLookupWidths, since narrowest uses the same index for
    // both. The first ends in IN (?1,?2, and so on up to ?10).
    std::vector<std::string> out;
    for (std::size_t w : kLookupWidths) {
        std::string list;
        for (std::size_t i = 0; i < w; ++i) list += fmt::format("{}?{}", i == 0 ? "" : ",", i + 1);
        out.push_back(fmt::format("{} IN ({})", head, list));
    }
    return out;
}

// 7 paths take the text of 10 slots, 11 take that of 100, and 101 take that of 500.
const std::string& narrowest(const std::vector<std::string>& texts, std::size_t count) {
    for (std::size_t i = 0; i < std::size(kLookupWidths); ++i)
        if (count <= kLookupWidths[i]) return texts[i];
    // Only for a count above 500, which would not fit its slots; the lookups here cut their chunks
    // to kLookupChunk first.
    return texts.back();
}

// As listing_lookup_statement, by id; the id is read after the listing columns (column 10).
const std::string& id_lookup_statement(std::size_t count) {
    // Built on the first call and kept for the life of the program, so the returned reference
    // stays valid.
    static const auto texts = lookup_texts(fmt::format("SELECT {}, id FROM photos WHERE id", kMetaColumns));
    return narrowest(texts, count);
}

}  // namespace

const std::string& listing_lookup_statement(std::size_t count) {
    static const auto texts = lookup_texts(fmt::format("SELECT {} FROM photos WHERE path", kMetaColumns));
    return narrowest(texts, count);
}

Result<void> read_listings_of_paths(LibraryDatabase& db, std::span<const std::string_view> paths,
                                    const ListingRowSink& sink) {
    if (paths.empty()) return {};
    auto conn = db.lock_reader();  // a page of results: never behind an indexing batch's write
    if (!conn) return std::unexpected(conn.error());
    // 1200 paths run as 500, 500 and 200, the last in the 500-slot text with 300 slots left NULL.
    // A path given twice within one chunk matches its row once, but given in two chunks it reaches
    // the sink twice.
    for (std::size_t start = 0; start < paths.size(); start += kLookupChunk) {
        const auto chunk = paths.subspan(start, std::min(kLookupChunk, paths.size() - start));
        auto stmt = conn->prepare_cached(listing_lookup_statement(chunk.size()));
        if (!stmt) return std::unexpected(stmt.error());
        for (std::size_t i = 0; i < chunk.size(); ++i)
            if (auto b = stmt->bind_text(static_cast<int>(i + 1), chunk[i]); !b) return std::unexpected(b.error());
        if (auto read = read_listing_rows(*stmt, sink); !read) return read;
    }
    return {};
}

Result<std::vector<std::int64_t>> query_ids_by_sql(LibraryDatabase& db, const SqlCondition& sql,
                                                  std::span<const core::SqlValue> values) {
    // Declared before the statement, so the statement is destroyed before the lock is let go.
    auto conn = db.lock_reader();  // a filter's matches: never behind a batch's write
    if (!conn) return std::unexpected(conn.error());
    auto stmt = prepare_read_query(*conn, sql, values);
    if (!stmt) return std::unexpected(stmt.error());
    return read_ids(*stmt);
}

Result<std::vector<std::int64_t>> read_ids(core::Statement& stmt, std::size_t reserve) {
    return core::collect_rows(stmt, [](const core::Statement& s) { return s.column_int(0); }, reserve);
}

Result<void> read_listings_of_ids(LibraryDatabase& db, std::span<const std::int64_t> ids, const IdRowSink& sink) {
    if (ids.empty()) return {};
    auto conn = db.lock_reader();  // as above
    if (!conn) return std::unexpected(conn.error());
    // Chunked as in read_listings_of_paths, with the same effect for an id given twice.
    for (std::size_t start = 0; start < ids.size(); start += kLookupChunk) {
        const auto chunk = ids.subspan(start, std::min(kLookupChunk, ids.size() - start));
        auto stmt = conn->prepare_cached(id_lookup_statement(chunk.size()));
        if (!stmt) return std::unexpected(stmt.error());
        for (std::size_t i = 0; i < chunk.size(); ++i)
            if (auto b = stmt->bind_int(static_cast<int>(i + 1), chunk[i]); !b) return std::unexpected(b.error());
        if (auto read = read_id_rows(*stmt, sink); !read) return read;
    }
    return {};
}

Result<void> read_id_rows(core::Statement& stmt, const IdRowSink& sink) {
    constexpr int kIdColumn = 10;  // after the listing columns
    return core::for_each_row(stmt, [&](const core::Statement& s) -> Result<void> {
        // Read before the listing columns, since the sink needs the id even for a row it gets as
        // an error.
        auto id = s.column_int(kIdColumn);
        if (!id) return std::unexpected(id.error());
        auto row = read_listing_view(s);
        // A width that does not read still lets the walk go on, with the error handed to the sink
        // under the row's id. Only when the path itself fails too does the whole call end.
        if (!row) {
            if (auto path = s.column_text_view(0); !path) return std::unexpected(path.error());
        }
        // The row may hold an error here, so the sink must test it before use.
        sink(*id, row);
        return {};
    });
}

Result<std::unordered_map<std::string, PhotoMeta>> get_photo_meta_by_paths(LibraryDatabase& db,
                                                                           std::span<const std::string> paths) {
    std::unordered_map<std::string, PhotoMeta> out;
    if (paths.empty()) return out;
    out.reserve(paths.size());
    // Views onto the caller's strings, which outlast the call; no path is copied for the lookup.
    const std::vector<std::string_view> views(paths.begin(), paths.end());
    auto read = read_listings_of_paths(db, views, [&out](const ListingRowView& view) {
        ListingRow row = to_listing_row(view);
        // A path met again, from a second chunk or a second stored row, replaces the earlier
        // entry, so the last one read stays.
        out.insert_or_assign(std::move(row.path), std::move(row.meta));
    });
    if (!read) return std::unexpected(read.error());
    return out;
}

Result<std::vector<PhotoRow>> query_photo_rows_by_sql(LibraryDatabase& db, const SqlCondition& condition,
                                                      std::span<const core::SqlValue> values, std::int64_t offset,
                                                      std::int64_t limit, SqlFragment order) {
    // Nine columns, without location_district, so the integers start at 6 and not at 7 as in
    // kListingColumns; read_listing_view does not fit this statement.
    SqlCondition sql("SELECT path, datetime, camera, lens, gps, location, width, height, rating FROM photos WHERE ");
    sql.append(condition).append(order).append(" LIMIT ? OFFSET ?");
    // Plain "?" slots are numbered as they appear in the text, so the values must follow it: with
    // two in the condition, limit is the third and offset the fourth.
    std::vector<core::SqlValue> bound(values.begin(), values.end());
    bound.emplace_back(limit);
    bound.emplace_back(offset);
    // The connection that the removals write through, not the reader of the listings above, so
    // this query can wait behind a write.
    auto conn = db.lock_connection();
    if (!conn) return std::unexpected(conn.error());
    auto stmt = prepare_read_query(*conn, sql, bound);
    if (!stmt) return std::unexpected(stmt.error());
    std::vector<PhotoRow> out;
    auto walked = core::for_each_row(*stmt, [&](const core::Statement& s) -> Result<void> {
        PhotoRow row;
        // Targets in the order of the SELECT, columns 0..5; the integers below follow at 6..8. A
        // change to the column list has to be made in both arrays and in the offsets.
        std::string* texts[] = {&row.path, &row.datetime, &row.camera, &row.lens, &row.gps, &row.location};
        for (int i = 0; i < 6; ++i) {
            auto t = s.column_text(i);
            if (!t) return std::unexpected(t.error());
            *texts[i] = std::move(*t);
        }
        std::int32_t* ints[] = {&row.width, &row.height, &row.rating};
        for (int i = 0; i < 3; ++i) {
            auto v = s.column_int32(6 + i);
            if (!v) return std::unexpected(v.error());
            *ints[i] = *v;
        }
        out.push_back(std::move(row));
        return {};
    });
    if (!walked) return std::unexpected(walked.error());
    return out;
}

}  // namespace qm::db
