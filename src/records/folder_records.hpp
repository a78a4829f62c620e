// folder_records: the small answers for browsing folders, previews, a file's times and album
// archives, written with json::to_text (declared order, absent options as null). Text lists,
// keyed maps (get_photo_dates, blurhashes.json, get_images_batch) and ThumbnailRef need no
// record of their own: json::to_text of std::vector<std::string> / std::map gives their form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "records/json_codec.hpp"

namespace qm {

struct SubdirEntry {
    std::string name;
    std::string path;
    bool has_images = false;
    bool operator==(const SubdirEntry&) const = default;
};

struct PreviewImage {
    std::string path;
    bool is_preview = false;  // false: `path` is the photo file itself
    bool operator==(const PreviewImage&) const = default;
};

// Seconds since the Unix epoch at 100-ns resolution; null before 1970.
struct PhotoFileTimes {
    std::optional<double> created;
    std::optional<double> modified;
    bool operator==(const PhotoFileTimes&) const = default;
};

struct ImportedAlbum {
    std::string name;
    std::vector<std::string> photos;
    std::optional<std::string> cover;
    bool operator==(const ImportedAlbum&) const = default;
};

struct AlbumExportResult {
    std::uint64_t written = 0;
    std::uint64_t skipped = 0;
    std::uint64_t requested = 0;
    bool operator==(const AlbumExportResult&) const = default;
};

// A file time given as seconds and nanoseconds since the epoch (negative seconds for earlier
// times), as the answer's number: whole seconds plus the 100-ns remainder; none before 1970.
std::optional<double> file_time_seconds(std::int64_t seconds, std::uint32_t nanoseconds);

inline const auto& json_schema(json::Tag<SubdirEntry>) {
    static const auto s = json::record("SubdirEntry", json::field("name", &SubdirEntry::name),
                                       json::field("path", &SubdirEntry::path),
                                       json::field("has_images", &SubdirEntry::has_images));
    return s;
}
inline const auto& json_schema(json::Tag<PreviewImage>) {
    static const auto s = json::record("PreviewImage", json::field("path", &PreviewImage::path),
                                       json::field("is_preview", &PreviewImage::is_preview));
    return s;
}
inline const auto& json_schema(json::Tag<PhotoFileTimes>) {
    static const auto s = json::record("PhotoFileTimes", json::field("created", &PhotoFileTimes::created),
                                       json::field("modified", &PhotoFileTimes::modified));
    return s;
}
inline const auto& json_schema(json::Tag<ImportedAlbum>) {
    static const auto s = json::record("ImportedAlbum", json::field("name", &ImportedAlbum::name),
                                       json::field("photos", &ImportedAlbum::photos),
                                       json::field("cover", &ImportedAlbum::cover));
    return s;
}
inline const auto& json_schema(json::Tag<AlbumExportResult>) {
    using S = AlbumExportResult;
    static const auto s = json::record("AlbumExportResult", json::field("written", &S::written),
                                       json::field("skipped", &S::skipped), json::field("requested", &S::requested));
    return s;
}

}  // namespace qm
