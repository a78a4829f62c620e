// smart_album_rules: a smart-album rule (conditions joined by AND or OR) as an SQL condition over
// the photos table plus the values bound to its "?", and the two queries that run one: every
// matching path newest first, or one page of listing rows. The condition is assembled from the
// fixed fragments below only; keywords, names and dates always travel as bound values.
// Date tests compare the datetime text "YYYY-MM-DD HH:MM:SS". Place conditions match part of the
// name, ASCII letters in any case; camera conditions read as CameraMatch says. Colour conditions
// measure the distance where hue counts (hue and saturation fully, lightness half), within the
// tolerance. Pure apart from the
// clock and the local time zone (relative dates); the queries take the connection lock per statement.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "db/sql/library_database.hpp"
#include "db/sql/sql_condition.hpp"
#include "core/sqlite/sql_statement.hpp"
#include "platform/error.hpp"
#include "records/query_args.hpp"
#include "records/search_records.hpp"
#include "service/albums/smart_album_dates.hpp"

namespace qm::service {

struct RuleSql {
    db::SqlCondition condition;  // "1=1" for a rule without conditions
    std::vector<core::SqlValue> values;
};

// How a camera condition reads its model. The sidebar's filter picks one of the library's own
// cameras: the whole name as stored, letter case and all. A smart album's rule is typed by hand
// in its editor: part of the name, ASCII letters in any case ("iPhone", "canon" and "R5" all find
// "Canon EOS R5"), '%' and '_' taken literally, as the place condition reads its keyword.
enum class CameraMatch { whole_name, part_of_name };

RuleSql rule_to_sql(const SmartAlbumRule& rule, CameraMatch camera,
                    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
// The sidebar's reading (CameraMatch::whole_name).
RuleSql rule_to_sql(const SmartAlbumRule& rule,
                    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
// The same matches for a count, which needs no order: a favourites or tag condition finds its
// photos from its own rows by the path index, a colour condition by the photo ids its rows carry
// (a test made for each photo walks every photo of a large library to count a handful).
RuleSql rule_to_count_sql(const SmartAlbumRule& rule, CameraMatch camera,
                          std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
// The matches for newest_first_order's listing of every match. Where that order sorts them (ties
// by row) the conditions read as for a count; where it walks the date index each photo is tested,
// which keeps the walk. A colour test made for each photo probed the colour rows a million times
// at a million photos, found or not.
RuleSql rule_to_listing_sql(const SmartAlbumRule& rule, CameraMatch camera = CameraMatch::whole_name,
                            std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// " ORDER BY ..." for reading every match newest first, ties the newest row first. An AND rule
// with a date range, a relative date or a whole camera name walks the datetime index (those
// conditions narrow it, in order); any other rule finds its matches the way its conditions read
// best and sorts them, since walking the whole index for a few matches reads the table at random.
// Every function below takes the camera reading its rule is compiled with.
db::SqlFragment newest_first_order(const SmartAlbumRule& rule, CameraMatch camera = CameraMatch::whole_name);

// The matching paths, newest first, or in no particular order for a caller that only needs the
// set. "数据库未初始化" when db is null.
enum class PathOrder { newest_first, any };
Result<std::vector<std::string>> query_smart_album_paths(db::LibraryDatabase* db, const SmartAlbumRule& rule,
                                                         PathOrder order = PathOrder::newest_first,
                                                         CameraMatch camera = CameraMatch::whole_name);
// Every match's photo id newest first, as newest_first_order lists them (ties the newest row
// first, empty dates last): "SELECT id FROM photos WHERE ... ORDER BY ...", or for a rule of colour
// conditions alone (joined either way) the photo ids its colour rows carry, read off the colour
// index without a photo row.
RuleSql match_ids_sql(const SmartAlbumRule& rule);
// Those ids read; a rule of colour conditions alone has its colour rows sorted here.
Result<std::vector<std::int64_t>> query_smart_album_ids(db::LibraryDatabase& db, const SmartAlbumRule& rule);
// The statement that counts the matches: "SELECT COUNT(*) FROM photos WHERE ..." (rule_to_count_sql),
// or over the colour rows alone for a rule of colour conditions alone.
RuleSql match_count_sql(const SmartAlbumRule& rule, CameraMatch camera = CameraMatch::whole_name);
// The number of matching photos, through match_count_sql.
Result<std::uint64_t> count_smart_album_matches(db::LibraryDatabase& db, const SmartAlbumRule& rule,
                                                CameraMatch camera = CameraMatch::whole_name);
// One page of matches, newest first; `order` from page_order.
Result<std::vector<PhotoRow>> query_smart_album_rows(db::LibraryDatabase& db, const SmartAlbumRule& rule,
                                                     std::int64_t offset, std::int64_t limit, db::SqlFragment order,
                                                     CameraMatch camera = CameraMatch::whole_name);
// The ORDER BY a page of `matches` (of `photos` in all) is read with. Walking the datetime index
// looks up about (offset + limit) x photos / matches photos to fill the page, and stops there;
// sorting reads every match. A page whose walk would look up more than 20,000 photos and more
// than there are matches (deep into sparse matches) takes newest_first_order's sort. Both give
// the same order, ties included, so pages read either way join up.
db::SqlFragment page_order(const SmartAlbumRule& rule, std::uint64_t offset, std::uint64_t limit,
                           std::uint64_t matches, std::uint64_t photos, CameraMatch camera = CameraMatch::whole_name);

}  // namespace qm::service
