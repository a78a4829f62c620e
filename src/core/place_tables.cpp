/*
 * Serves each place table from a cell of its own, filled on first use by `empty_table`. The first
 * call to an accessor builds and logs; later calls return a reference to the same vector. Those
 * references stay valid until the process ends, because the cells are never destroyed.
 */
#include "core/place_tables.hpp"

#include <string_view>

#include "core/logger.hpp"
#include "core/once_cell.hpp"

namespace qm::core {
namespace {

constexpr std::string_view kLog = "quillmere_lib::core::place_tables";

template <class T>
std::vector<T> empty_table(std::string_view name) {
    // `name` appears only in the log line; the element type alone decides which table comes back.
    log::info(kLog, "[PlaceTables] {}: not carried in this build; the table is empty and place lookups find nothing", name);
    return {};
}

}  // namespace

const std::vector<District>& districts_index() {
    static auto& cell = *new OnceCell<std::vector<District>>;
    return cell.get_or_init([] { return empty_table<District>("china-districts.json"); });
}

const std::vector<BoundaryRegion>& provinces_geojson() {
    // Separate from the countries' cell although the element type is the same, so using one layer
    // does not build the other.
    static auto& cell = *new OnceCell<std::vector<BoundaryRegion>>;
    return cell.get_or_init([] { return empty_table<BoundaryRegion>("the province boundaries"); });
}

const std::vector<City>& cities_index() {
    static auto& cell = *new OnceCell<std::vector<City>>;
    return cell.get_or_init([] { return empty_table<City>("cities.json"); });
}

const std::vector<BoundaryRegion>& countries_geojson() {
    static auto& cell = *new OnceCell<std::vector<BoundaryRegion>>;
    return cell.get_or_init([] { return empty_table<BoundaryRegion>("the country boundaries"); });
}

}  // namespace qm::core
