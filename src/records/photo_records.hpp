// photo_records: what the library knows of one photo, as the records that the decoded photo, the
// photo row, listings and search hits compose, so a field added here reaches every one of them:
// PhotoFileFacts (which file, of which bytes, read when) and PhotoMetadata (what the photo says
// of itself). How a result writes them (which keys, absent or empty) is the result form's
// business, not these structs' layout.
#pragma once

#include <cstdint>
#include <string>

namespace qm {

// The file behind a photo row, as taken at the one read of it that made the row.
struct PhotoFileFacts {
    std::string image_id;  // the photo key of the path
    std::string path;
    double mtime = 0;      // seconds since the epoch
    double timestamp = 0;  // when the photo was taken: its EXIF date, else mtime
    std::string content_hash;    // the content fingerprint; empty when the bytes were not read
    std::int64_t file_size = 0;  // the size the fingerprint was taken over; 0 when unknown
    bool operator==(const PhotoFileFacts&) const = default;
};

// A photo's metadata fields, listed once, over how a form holds each: PhotoMetadata as stored,
// and the forms of a search hit in which each field may be absent (search_records).
template <class Text, class Size>
struct BasicPhotoMetadata {
    Text datetime;  // "YYYY-MM-DD HH:MM:SS", local wall-clock time
    Text camera;
    Text lens;
    Text gps;  // "lat,lon" in decimal degrees
    Text location;
    Text location_district;
    Size width{};  // pixels as stated by the photo
    Size height{};
    bool operator==(const BasicPhotoMetadata&) const = default;
};

// As stored: a text is empty and a size 0 when unknown.
using PhotoMetadata = BasicPhotoMetadata<std::string, std::int32_t>;

}  // namespace qm
