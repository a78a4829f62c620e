// blurhash_ready: the payload of the "blurhash-ready" event, written with json::written:
// {"items":[{"path":…,"hash":…},…],"done":…}, items in the order the hashes were computed,
// `done` true on the last batch of a run.
#pragma once

#include <string>
#include <vector>

#include "records/json_codec.hpp"

namespace qm {

struct BlurhashItem {
    std::string path;
    std::string hash;
    bool operator==(const BlurhashItem&) const = default;
};

struct BlurhashReady {
    std::vector<BlurhashItem> items;
    bool done = false;
    bool operator==(const BlurhashReady&) const = default;
};

inline const auto& json_schema(json::Tag<BlurhashItem>) {
    static const auto s = json::record("BlurhashItem", json::field("path", &BlurhashItem::path),
                                       json::field("hash", &BlurhashItem::hash));
    return s;
}

inline const auto& json_schema(json::Tag<BlurhashReady>) {
    static const auto s = json::record("BlurhashReady", json::field("items", &BlurhashReady::items),
                                       json::field("done", &BlurhashReady::done));
    return s;
}

}  // namespace qm
