// photos_removed: the payload of the "photos-removed" event, written with json::written:
// {"paths":[…],"total":…}: the photos that left the library (as stored) and how many photos
// it holds after they went.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "records/json_codec.hpp"

namespace qm {

struct PhotosRemoved {
    std::vector<std::string> paths;
    std::uint64_t total = 0;
    bool operator==(const PhotosRemoved&) const = default;
};

inline const auto& json_schema(json::Tag<PhotosRemoved>) {
    static const auto s = json::record("PhotosRemoved", json::field("paths", &PhotosRemoved::paths),
                                       json::field("total", &PhotosRemoved::total));
    return s;
}

}  // namespace qm
