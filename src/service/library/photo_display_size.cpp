/*
 * Works out the size a photo takes on screen: the stored size and user rotation from the database
 * and the orientation read from the file meet in a pure calculation that swaps width and height at
 * most once.
 */
#include "service/library/photo_display_size.hpp"

#include "db/photo_lookup.hpp"
#include "media/decode/image_decoder.hpp"

namespace qm::service {

DisplaySize display_size(std::int64_t width, std::int64_t height, std::int32_t degrees,
                         std::optional<std::uint32_t> orientation) {
    if (width <= 0 || height <= 0) return {};
    const bool exif_turns = orientation && *orientation >= 5 && *orientation <= 8;
    int d = degrees % 360;
    if (d < 0) d += 360;
    const bool user_turns = (d / 90) % 2 == 1;
    const auto w = static_cast<std::uint32_t>(width), h = static_cast<std::uint32_t>(height);
    // 4000x3000 with orientation 6 and -90 degrees: d becomes 270, three quarter turns, so both
    // flags are true and the size stays 4000x3000. With 0 degrees it is 3000x4000.
    if (exif_turns != user_turns) return {h, w};
    return {w, h};
}

Result<DisplaySize> photo_display_size(db::LibraryDatabase* db, std::string_view path) {
    if (db == nullptr) return fail("relational_db 未初始化");
    auto info = db::get_display_size_info(*db, path);
    if (!info) return std::unexpected(info.error());
    if (!*info || (*info)->width <= 0 || (*info)->height <= 0) return DisplaySize{};
    const auto orientation = media::read_exif_orientation(std::filesystem::path(std::string(path)));
    return display_size((*info)->width, (*info)->height, (*info)->degrees, orientation);
}

}  // namespace qm::service
