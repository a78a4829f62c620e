/*
 * Geocodes the stored positions again and writes back the names that differ. Two stored keys
 * record a finished pass, and they are set only after the last row, so a pass that fails midway is
 * repeated from the start by the next call.
 */
#include "service/places/place_upgrade.hpp"

#include "core/log/logger.hpp"
#include "core/places/reverse_geocoder.hpp"
#include "db/photo_lookup.hpp"
#include "db/photo_writes.hpp"

namespace qm::service {

Result<std::uint64_t> upgrade_place_names(db::LibraryDatabase* db) {
    if (db == nullptr) return fail_text("DB 未初始化");
    auto marker = db->get_kv(kPlaceUpgradeMarker);
    if (!marker) return std::unexpected(marker.error());
    auto revision = db->get_kv(kPlaceTablesRevisionKey);
    if (!revision) return std::unexpected(revision.error());
    // Both keys must match: a library with the marker but an older revision goes through the whole
    // pass again.
    if (*marker == "1" && *revision == kPlaceTablesRevision) return 0;
    auto rows = db::get_effective_gps(*db);
    if (!rows) return std::unexpected(rows.error());
    std::uint64_t changed = 0;
    for (const auto& row : *rows) {
        const auto names = core::reverse_geocode_gps(row.gps);
        // Rows already renamed by a broken-off pass match here, so repeating it writes only the
        // rest.
        if (names.location == row.location && names.location_district == row.district) continue;
        auto w = db::update_location_fields(*db, row.path, names.location, names.location_district);
        if (!w) return std::unexpected(w.error());
        ++changed;
    }
    if (auto s = db->set_kv(kPlaceUpgradeMarker, "1"); !s) return std::unexpected(s.error());
    if (auto s = db->set_kv(kPlaceTablesRevisionKey, std::string(kPlaceTablesRevision)); !s)
        return std::unexpected(s.error());
    log::info("quillmere_lib::service::location_upgrade", "[LocationUpgrade] 存量地名重算完成：{} 张有 GPS，{} 张地名变化",
              rows->size(), changed);
    return changed;
}

}  // namespace qm::service
