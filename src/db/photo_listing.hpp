// photo_listing: pages and lookups of photo metadata, and the JSON rows listing commands return.
// Reads are strict by column type; any error fails the whole call (no partial result).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "db/photo_types.hpp"
#include "db/relational_db.hpp"
#include "db/sql_condition.hpp"
#include "db/sql_statement.hpp"
#include "records/json_codec.hpp"

namespace qm::db {

enum class SortField { datetime, dimensions, path, rating };
enum class SortDir { desc, asc };

struct ListingRow {
    std::string path;
    PhotoMeta meta;
};

// One page of the whole library; a negative limit means no upper bound.
Result<std::vector<ListingRow>> list_photos_sorted(RelationalDb& db, std::int64_t limit, std::int64_t offset,
                                                   SortField sort, SortDir dir);

// Paths without a row are absent. Any number of paths: looked up 500 to a statement, one lock hold.
Result<std::unordered_map<std::string, PhotoMeta>> get_photo_meta_by_paths(RelationalDb& db,
                                                                           std::span<const std::string> paths);

struct PhotoRow {
    std::string path;
    std::string datetime;
    std::string camera;
    std::string lens;
    std::string gps;
    std::string location;
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t rating = 0;
    bool operator==(const PhotoRow&) const = default;
};

// The photos matching a compiled rule condition, newest first. The condition's "?" take
// `values` in order; limit and offset bind after them.
Result<std::vector<PhotoRow>> query_photo_rows_by_sql(RelationalDb& db, const SqlCondition& condition,
                                                      std::span<const SqlValue> values, std::int64_t offset,
                                                      std::int64_t limit);

struct SmartAlbumRow {
    std::string id;
    std::string name;
    std::string icon;
    std::string rule_json;
    std::string cover;
    double created_at = 0;  // written as null when not finite
    bool operator==(const SmartAlbumRow&) const = default;
};

struct DistrictCount {
    std::string name;
    std::int64_t count = 0;
    bool operator==(const DistrictCount&) const = default;
};

struct CityCount {
    std::string city;
    std::int64_t count = 0;
    std::vector<DistrictCount> districts;
    bool operator==(const CityCount&) const = default;
};

// Compact JSON, keys in declaration order.
inline const auto& json_schema(json::Tag<PhotoRow>) {
    static const auto s = json::record(
        "PhotoRow", json::field("path", &PhotoRow::path), json::field("datetime", &PhotoRow::datetime),
        json::field("camera", &PhotoRow::camera), json::field("lens", &PhotoRow::lens),
        json::field("gps", &PhotoRow::gps), json::field("location", &PhotoRow::location),
        json::field("width", &PhotoRow::width), json::field("height", &PhotoRow::height),
        json::field("rating", &PhotoRow::rating));
    return s;
}
inline const auto& json_schema(json::Tag<SmartAlbumRow>) {
    static const auto s = json::record(
        "SmartAlbumRow", json::field("id", &SmartAlbumRow::id), json::field("name", &SmartAlbumRow::name),
        json::field("icon", &SmartAlbumRow::icon), json::field("rule_json", &SmartAlbumRow::rule_json),
        json::field("cover", &SmartAlbumRow::cover), json::field("created_at", &SmartAlbumRow::created_at));
    return s;
}
inline const auto& json_schema(json::Tag<DistrictCount>) {
    static const auto s = json::record("DistrictCount", json::field("name", &DistrictCount::name),
                                       json::field("count", &DistrictCount::count));
    return s;
}
inline const auto& json_schema(json::Tag<CityCount>) {
    static const auto s =
        json::record("CityCount", json::field("city", &CityCount::city), json::field("count", &CityCount::count),
                     json::field("districts", &CityCount::districts));
    return s;
}
inline const auto& json_schema(json::Tag<DirCount>) {
    static const auto s =
        json::record("DirCount", json::field("dir", &DirCount::dir), json::field("count", &DirCount::count));
    return s;
}

}  // namespace qm::db
