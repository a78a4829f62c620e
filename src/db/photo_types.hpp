// photo_types: the photo records that cross the library database's surface.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "records/photo_records.hpp"
#include "records/search_records.hpp"

namespace qm::db {

// One indexed image as the indexing pipeline builds it: its file facts are the ones taken at
// decode (the write never reads the file system).
struct PhotoRecord {
    PhotoFileFacts file;
    PhotoMetadata meta;
    bool has_embedding = false;
    std::optional<std::vector<float>> embedding;  // 512 values when the photo was embedded
};

// What listings and search results show of a photo; its path travels beside it.
struct PhotoMeta {
    PhotoMetadata photo;
    std::int32_t rating = 0;
    bool operator==(const PhotoMeta&) const = default;
};

// The number of indexed photos under one source folder (the folder as the caller gave it).
using qm::DirCount;

}  // namespace qm::db
