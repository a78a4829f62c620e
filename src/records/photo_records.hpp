// photo_records: a photo's own metadata, one struct that the decoded photo, the photo row,
// listings and search hits all carry, so a field added here reaches every one of them.
// How a result writes it (which keys, absent or empty) is the result form's business, not this
// struct's layout.
#pragma once

#include <cstdint>
#include <string>

namespace qm {

struct PhotoMetadata {
    std::string datetime;  // "YYYY-MM-DD HH:MM:SS", local wall-clock time; empty when unknown
    std::string camera;
    std::string lens;
    std::string gps;  // "lat,lon" in decimal degrees, or empty
    std::string location;
    std::string location_district;
    std::int32_t width = 0;  // pixels as stated by the photo, 0 when unknown
    std::int32_t height = 0;
    bool operator==(const PhotoMetadata&) const = default;
};

}  // namespace qm
