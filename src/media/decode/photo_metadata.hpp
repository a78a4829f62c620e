// photo_metadata: capture time, date text, camera, lens, GPS position and stated pixel size of
// a photo from its EXIF data (read by exiv2) and its file name.
// - Dates are wall-clock times of the local time zone (platform/local_time): a time inside a
//   DST gap gives no date, one inside an overlap the earlier instant.
// - Without an EXIF date the file name is searched ("20YYMMDD[_-]HHMMSS" forms, then a
//   13-digit epoch-millisecond count), finally the file's last-write time.
// - A GPS component with a zero denominator (or any non-finite result) stores no position.
// - A pixel side stated as 0 counts as not stated (the stored size then comes from the file).
// Pure apart from reading the file's last-write time; safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "records/photo_records.hpp"

namespace Exiv2 {
class ExifData;
}

namespace qm::media {

struct ExifMeta {
    std::optional<double> timestamp;  // seconds since 1970 UTC
    std::string gps;                  // "lat,lon" in decimal degrees, or empty
    std::string camera;
    std::string lens;
    std::string location;
    std::string location_district;
    std::optional<std::uint32_t> width;
    std::optional<std::uint32_t> height;
};

// EXIF data parsed from a file's bytes (any container exiv2 reads, and HEIF's Exif item);
// null on any failure or when the data holds no EXIF.
std::shared_ptr<const Exiv2::ExifData> read_exif(std::span<const std::uint8_t> bytes);

ExifMeta exif_datetime(const Exiv2::ExifData* exif, std::string_view path);
// The metadata a photo is stored with, from its EXIF fields and its capture instant: the date
// text of `timestamp`, and the pixel size that the EXIF data states (both sides), else the one
// `size_fallback` gives (nothing: 0 × 0). Sides beyond INT32_MAX are clamped to it.
using PixelSize = std::pair<std::uint32_t, std::uint32_t>;
PhotoMetadata stored_metadata(const ExifMeta& exif, double timestamp,
                              const std::function<std::optional<PixelSize>()>& size_fallback);
// exif_datetime over a file's EXIF data (its first 256 KiB, the whole file when that holds
// none); an unreadable file counts as one without EXIF.
ExifMeta read_exif_meta(const std::string& path);
std::optional<double> datetime_from_filename(std::string_view path, bool has_exif_date, double exif_date);
// Nothing for 0 or less, or past the system clock's range (April 2262).
std::optional<std::string> datetime_text_from_timestamp(double timestamp);
// "YYYY-MM-DD HH:MM:SS" read as local wall-clock time; nothing when invalid or skipped by DST.
std::optional<std::int64_t> parse_local_datetime(std::string_view text);
// The file's last-write time with its fraction; nothing when unreadable or before 1970.
std::optional<double> file_mtime_seconds(std::string_view path);
// Shortest text that reads back to the same double, never with an exponent.
std::string shortest_decimal(double v);

}  // namespace qm::media
