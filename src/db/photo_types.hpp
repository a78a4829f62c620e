// photo_types: the photo records that cross the library database's surface.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "records/search_records.hpp"

namespace qm::db {

// One indexed image as the indexing pipeline builds it. file_size is not part of it: the row
// write takes it from the file system.
struct PhotoRecord {
    std::string image_id;
    std::string path;
    double mtime = 0;
    double timestamp = 0;
    std::string datetime;
    std::string camera;
    std::string lens;
    std::string gps;
    std::string location;
    std::string location_district;
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::string content_hash;
    bool has_embedding = false;
    std::optional<std::vector<float>> embedding;  // 512 values when the photo was embedded
};

// What listings and search results show of a photo; its path travels beside it.
struct PhotoMeta {
    std::string datetime;
    std::string camera;
    std::string lens;
    std::string gps;
    std::string location;
    std::string location_district;
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t rating = 0;
    bool operator==(const PhotoMeta&) const = default;
};

// The number of indexed photos under one source folder (the folder as the caller gave it).
using qm::DirCount;

}  // namespace qm::db
