// photos_moved: the payload of the "photos-moved" event, written with json::written:
// {"from":[…],"to":[…]}, from[i] the path photo i had and to[i] the path it has now, so the UI
// re-keys what it holds by path (selection, grid, open viewer) instead of dropping it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "records/json_codec.hpp"

namespace qm {

inline constexpr std::string_view kPhotosMovedEvent = "photos-moved";

struct PhotosMoved {
    std::vector<std::string> from;
    std::vector<std::string> to;
    bool operator==(const PhotosMoved&) const = default;
};

inline const auto& json_schema(json::Tag<PhotosMoved>) {
    static const auto s =
        json::record("PhotosMoved", json::field("from", &PhotosMoved::from), json::field("to", &PhotosMoved::to));
    return s;
}

}  // namespace qm
