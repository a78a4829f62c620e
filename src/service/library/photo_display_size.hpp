// photo_display_size: a library photo's on-screen size, its stored pixel size after the EXIF
// orientation and the user's rotation. Two quarter turns cancel: width and height swap when
// exactly one of the two transposes. Nothing is decoded; at most 64 KiB of the file is read.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "db/sql/library_database.hpp"
#include "platform/error.hpp"

namespace qm::service {

struct DisplaySize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const DisplaySize&) const = default;
};

// Stored size, user rotation in degrees (any sign, any size) and the EXIF Orientation (1..8).
DisplaySize display_size(std::int64_t width, std::int64_t height, std::int32_t degrees,
                         std::optional<std::uint32_t> orientation);

// "relational_db 未初始化" while `db` is null; 0 x 0 for a photo the library lacks.
Result<DisplaySize> photo_display_size(db::LibraryDatabase* db, std::string_view path);

}  // namespace qm::service
