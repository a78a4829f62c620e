// photo_listing: pages and lookups of photo metadata for listings and search results.
// Reads are strict by column type; any error fails the whole call (no partial result).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "db/photo_types.hpp"
#include "db/sql/library_database.hpp"
#include "db/sql/sql_condition.hpp"
#include "core/sqlite/sql_statement.hpp"
#include "records/query_args.hpp"
#include "records/search_records.hpp"

namespace qm::db {

using qm::PhotoRow;
using qm::SortDir;
using qm::SortField;

struct ListingRow {
    std::string path;
    PhotoMeta meta;
    bool operator==(const ListingRow&) const = default;
};

// A listing row in place, as the statement holds it: the texts are valid until the next step.
struct ListingRowView {
    std::string_view path;
    std::string_view datetime, camera, lens, gps, location, location_district;
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t rating = 0;
};
// Takes each row of a listing as it is read, in order (nothing of it outlives the call).
using ListingRowSink = std::function<void(const ListingRowView&)>;

// The columns of a listing row, in the order read_listing_view takes them (0..9).
inline constexpr std::string_view kListingColumns =
    "path, datetime, camera, lens, gps, location, location_district, width, height, rating";
Result<ListingRowView> read_listing_view(const core::Statement& s);
ListingRow to_listing_row(const ListingRowView& row);
// An owned row seen in place (valid while `path` and `meta` are).
ListingRowView listing_view(const std::string& path, const PhotoMeta& meta);
// Steps the statement (selecting kListingColumns) to its end, each row to the sink.
Result<void> read_listing_rows(core::Statement& stmt, const ListingRowSink& sink);

// One page of the whole library; a negative limit means no upper bound. The sink form hands each
// row on as it is read, the list form collects them.
Result<void> list_photos_sorted(LibraryDatabase& db, std::int64_t limit, std::int64_t offset, SortField sort,
                                SortDir dir, const ListingRowSink& sink);
Result<std::vector<ListingRow>> list_photos_sorted(LibraryDatabase& db, std::int64_t limit, std::int64_t offset,
                                                   SortField sort, SortDir dir);

// Room for the rows of a page of at most `limit` rows, bounded so that a huge limit over a small
// library reserves nothing it will not fill.
std::size_t page_reserve(std::int64_t limit);

// The rows of the paths, each to the sink in the database's order (not the paths'); paths without a
// row are absent. Any number of paths: looked up 500 to a statement, one lock hold.
Result<void> read_listings_of_paths(LibraryDatabase& db, std::span<const std::string_view> paths,
                                    const ListingRowSink& sink);
// The statement read_listings_of_paths runs for `count` paths (at most 500): they bind as ?1, ?2 ...
// and the rest of its slots stay NULL.
const std::string& listing_lookup_statement(std::size_t count);
// The photo ids (the rowid, `photos.id`) of a compiled rule statement that selects them as its
// column 0, in the statement's order, through the read-only query helper.
Result<std::vector<std::int64_t>> query_ids_by_sql(LibraryDatabase& db, const SqlCondition& sql,
                                                  std::span<const core::SqlValue> values);
// Steps a statement selecting photo ids as its column 0 to its end (room for `reserve` kept first).
Result<std::vector<std::int64_t>> read_ids(core::Statement& stmt, std::size_t reserve = 0);
// The listing rows of the ids, each to the sink with its id in the database's order (not the
// ids'); ids without a row are absent. A row whose listing columns do not read reaches the sink
// as its error; a path that does not read fails the call. 500 ids to a statement, one lock hold.
using IdRowSink = std::function<void(std::int64_t id, const Result<ListingRowView>& row)>;
Result<void> read_listings_of_ids(LibraryDatabase& db, std::span<const std::int64_t> ids, const IdRowSink& sink);
// Steps a statement selecting the listing columns and then the photo id (column 10) to its end,
// each row to the sink as read_listings_of_ids hands it on.
Result<void> read_id_rows(core::Statement& stmt, const IdRowSink& sink);
// As read_listings_of_paths, the rows kept.
Result<std::unordered_map<std::string, PhotoMeta>> get_photo_meta_by_paths(LibraryDatabase& db,
                                                                           std::span<const std::string> paths);

// The photos matching a compiled rule condition, newest first, through the read-only query
// helper. The condition's "?" take `values` in order; limit and offset bind after them. `order`
// is the ORDER BY clause, which may say how the newest-first order is reached.
Result<std::vector<PhotoRow>> query_photo_rows_by_sql(LibraryDatabase& db, const SqlCondition& condition,
                                                      std::span<const core::SqlValue> values, std::int64_t offset,
                                                      std::int64_t limit,
                                                      SqlFragment order = " ORDER BY datetime DESC");


}  // namespace qm::db
