/*
 * Counts photos by place in two grouped queries and joins the results into one list. Both queries
 * run on the one connection taken at the start and each fills a sorted map. The merge then works
 * on the maps alone, without the database, so it can be called with hand-made counts. An error in
 * either query ends the call before the merge, so no partial tree is returned.
 */
#include "db/location_tree.hpp"

#include "core/sqlite/sql_statement.hpp"

namespace qm::db {

Result<std::vector<CityCount>> location_tree(LibraryDatabase& db) {
    auto conn = db.lock_scanner();  // a pass over every photo
    if (!conn) return std::unexpected(conn.error());

    CityCounts cities;
    auto city_stmt = core::Statement::prepare(*conn, "SELECT location, COUNT(*) FROM photos WHERE location <> '' GROUP BY location");
    if (!city_stmt) return std::unexpected(city_stmt.error());
    // The SQL has no placeholder and nothing is bound here. A parameter added later without a bind
    // would read as NULL, so it is refused instead.
    if (city_stmt->parameter_count() != 0)
        return fail("query location_tree city 失败: {}", "the statement declares parameters");
    auto cities_read = core::for_each_row(*city_stmt, [&](const core::Statement& row) -> Result<void> {
        auto city = row.column_text(0);
        if (!city) return std::unexpected(city.error());
        auto n = row.column_int(1);
        if (!n) return std::unexpected(n.error());
        // GROUP BY gives one row per location, so this sets each count once and has nothing to add
        // up.
        cities[std::move(*city)] = *n;
        return {};
    });
    if (!cities_read) return std::unexpected(cities_read.error());

    DistrictCounts districts;
    auto district_stmt = core::Statement::prepare(*conn,
                                            "SELECT location, location_district, COUNT(*) FROM photos WHERE location <> '' "
                                            "AND location_district <> '' GROUP BY location, location_district");
    if (!district_stmt) return std::unexpected(district_stmt.error());
    if (district_stmt->parameter_count() != 0)
        return fail("query location_tree district 失败: {}", "the statement declares parameters");
    auto districts_read = core::for_each_row(*district_stmt, [&](const core::Statement& row) -> Result<void> {
        auto city = row.column_text(0);
        if (!city) return std::unexpected(city.error());
        auto district = row.column_text(1);
        if (!district) return std::unexpected(district.error());
        auto n = row.column_int(2);
        if (!n) return std::unexpected(n.error());
        districts[std::move(*city)][std::move(*district)] = *n;
        return {};
    });
    if (!districts_read) return std::unexpected(districts_read.error());
    return build_location_tree(std::move(cities), std::move(districts));
}

std::vector<CityCount> build_location_tree(CityCounts cities, DistrictCounts districts) {
    std::vector<CityCount> tree;
    tree.reserve(cities.size());
    for (auto& [city, count] : cities) {
        CityCount entry{city, count, {}};
        // With cities {A: 5} and districts {A: {x: 2, y: 1}} the entry is A, 5, [x 2, y 1]; the
        // two photos without a district show only in the 5. A city without districts keeps an
        // empty list.
        if (auto found = districts.find(city); found != districts.end()) {
            entry.districts.reserve(found->second.size());
            // The map holds each name once, already in byte order.
            for (auto& [name, n] : found->second) entry.districts.push_back(DistrictCount{name, n});
        }
        tree.push_back(std::move(entry));
    }
    return tree;
}

}  // namespace qm::db
