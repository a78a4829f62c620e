// colour_rows: the photo_colors table, one dominant colour per photo. The colour backfill counts
// the stored colours, pages the photos still without one and writes a batch; the colour search
// asks for the stored colours nearest a given one. A negative limit counts as 0.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "db/sql/library_database.hpp"

namespace qm::db {

struct PhotoColor {
    std::string path;
    std::uint8_t r = 0;
    std::uint8_t g = 0;
    std::uint8_t b = 0;
    bool operator==(const PhotoColor&) const = default;
};

struct ColorMatch {
    std::string path;
    std::uint8_t r = 0;
    std::uint8_t g = 0;
    std::uint8_t b = 0;
    double dist = 0;  // Euclidean distance in RGB space, 0 to about 441.67
    bool operator==(const ColorMatch&) const = default;
};

// Rows of photo_colors, photos without a row in photos included.
Result<std::int64_t> count_photo_colors(LibraryDatabase& db);

// Rows of photo_colors whose photo is in the library: the backfill's progress, which rows left
// behind by removed photos must not advance.
Result<std::int64_t> count_library_photo_colors(LibraryDatabase& db);

// Photos (of the photos table) without a colour, in ascending path order; none under the
// folders of `except_under` (their paths as stored begin with the folder and a slash).
Result<std::vector<std::string>> paths_without_color(LibraryDatabase& db, std::int64_t limit, std::int64_t offset,
                                                     std::span<const std::string> except_under = {});

// One transaction; a path that has a colour gets the new one. An item the database refuses is
// logged and skipped; an error that ends the transaction itself fails the call with nothing stored.
Result<void> upsert_photo_colors(LibraryDatabase& db, std::span<const PhotoColor> colors);

// The stored colours nearest (r, g, b), nearest first, at most limit of them.
Result<std::vector<ColorMatch>> nearest_colors(LibraryDatabase& db, std::uint8_t r, std::uint8_t g, std::uint8_t b,
                                               std::int64_t limit);

}  // namespace qm::db
