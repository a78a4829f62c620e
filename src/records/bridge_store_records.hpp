// bridge_store_records: the records the sync getter and setter commands and the bridge's store
// files carry: tags, favourites, rotations, albums, source-folder statuses, the UI's settings
// view, the close behaviour and the page's memory. No member is required: a missing one takes its default, other
// keys are skipped, and the array of member values in declared order is read too. Getters answer
// json::to_value (keys and map keys sorted); behavior.json is json::to_pretty_text. AlbumEntry
// leaves `cover` out when absent; SourceStatus writes `last_scan_at` and `error` as null and
// `skipped_non_utf8` (photos the walk passed over because their names are not valid UTF-8)
// only when there are some, then `reachable` (read as true when a stored form lacks it).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/json_codec.hpp"

namespace qm {

struct TagsData {
    std::map<std::string, std::vector<std::string>> tags;  // photo path -> tag names
    bool operator==(const TagsData&) const = default;
};

struct FavoritesData {
    std::vector<std::string> favorites;
    bool operator==(const FavoritesData&) const = default;
};

struct RotationsData {
    std::map<std::string, std::int32_t> rotations;  // photo path -> degrees, negative allowed
    bool operator==(const RotationsData&) const = default;
};

struct AlbumEntry {
    std::string id;
    std::string name;
    std::optional<std::string> cover;
    std::vector<std::string> photos;
    double createdAt = 0;
    bool operator==(const AlbumEntry&) const = default;
};

struct AlbumsData {
    std::vector<AlbumEntry> albums;
    bool operator==(const AlbumsData&) const = default;
};

struct SourceStatus {
    std::string status;
    std::uint64_t total = 0;
    std::uint64_t indexed = 0;
    std::uint64_t thumbnails = 0;
    std::optional<std::uint64_t> last_scan_at;  // Unix milliseconds
    bool stopped_manually = false;
    std::optional<std::string> error;
    std::optional<std::uint64_t> skipped_non_utf8;  // from the folder's last walk; absent: none
    bool reachable = true;  // the folder is there to be read (its drive plugged in), never stored
    bool operator==(const SourceStatus&) const = default;
};

struct SourceStatuses {
    std::map<std::string, SourceStatus> sources;  // folder key -> status
    bool operator==(const SourceStatuses&) const = default;
};

// The UI's view of four settings, read from config.json (its other keys skipped).
struct UiSettings {
    std::string theme;
    std::string language;
    std::uint32_t photos_per_page = 0;
    std::vector<std::string> image_dirs;
    bool operator==(const UiSettings&) const = default;
};

// What the web page remembers between its loads (onboarding done, notices seen, view settings):
// its own storage keys and their texts, kept in the data folder rather than in the browser,
// whose storage a new port of the loopback server starts empty.
struct PageMemory {
    std::map<std::string, std::string> values;  // key -> text
    bool operator==(const PageMemory&) const = default;
};

// What closing the main window does (behavior.json).
struct CloseBehavior {
    bool minimize_on_close = false;
    bool show_tray_icon = false;
    bool close_action_prompted = false;
    bool operator==(const CloseBehavior&) const = default;
};

inline const auto& json_schema(json::Tag<TagsData>) {
    static const auto s = json::record("TagsData", json::field("tags", &TagsData::tags));
    return s;
}

inline const auto& json_schema(json::Tag<FavoritesData>) {
    static const auto s = json::record("FavoritesData", json::field("favorites", &FavoritesData::favorites));
    return s;
}

inline const auto& json_schema(json::Tag<RotationsData>) {
    static const auto s = json::record("RotationsData", json::field("rotations", &RotationsData::rotations));
    return s;
}

inline const auto& json_schema(json::Tag<AlbumEntry>) {
    using S = AlbumEntry;
    static const auto s = json::record("AlbumEntry", json::field("id", &S::id), json::field("name", &S::name),
                                       json::omit_absent("cover", &S::cover), json::field("photos", &S::photos),
                                       json::field("createdAt", &S::createdAt));
    return s;
}

inline const auto& json_schema(json::Tag<AlbumsData>) {
    static const auto s = json::record("AlbumsData", json::field("albums", &AlbumsData::albums));
    return s;
}

inline const auto& json_schema(json::Tag<SourceStatus>) {
    using S = SourceStatus;
    static const auto s = json::record(
        "SourceStatus", json::field("status", &S::status), json::field("total", &S::total),
        json::field("indexed", &S::indexed), json::field("thumbnails", &S::thumbnails),
        json::field("last_scan_at", &S::last_scan_at), json::field("stopped_manually", &S::stopped_manually),
        json::field("error", &S::error), json::omit_absent("skipped_non_utf8", &S::skipped_non_utf8),
        json::field("reachable", &S::reachable, true));
    return s;
}

inline const auto& json_schema(json::Tag<SourceStatuses>) {
    static const auto s = json::record("SourceStatuses", json::field("sources", &SourceStatuses::sources));
    return s;
}

inline const auto& json_schema(json::Tag<UiSettings>) {
    using S = UiSettings;
    static const auto s = json::record("UiSettings", json::field("theme", &S::theme),
                                       json::field("language", &S::language),
                                       json::field("photos_per_page", &S::photos_per_page),
                                       json::field("image_dirs", &S::image_dirs));
    return s;
}

inline const auto& json_schema(json::Tag<PageMemory>) {
    static const auto s = json::record("PageMemory", json::field("values", &PageMemory::values));
    return s;
}

inline const auto& json_schema(json::Tag<CloseBehavior>) {
    using S = CloseBehavior;
    static const auto s = json::record("CloseBehavior", json::field("minimize_on_close", &S::minimize_on_close),
                                       json::field("show_tray_icon", &S::show_tray_icon),
                                       json::field("close_action_prompted", &S::close_action_prompted));
    return s;
}

// Readers of the setters' `data` argument.
Result<TagsData> tags_data_from_value(const json::Value& value);
Result<FavoritesData> favorites_data_from_value(const json::Value& value);
Result<RotationsData> rotations_data_from_value(const json::Value& value);
Result<AlbumsData> albums_data_from_value(const json::Value& value);
// Readers of whole files: the legacy sources.json, config.json as the settings view, behavior.json.
Result<SourceStatuses> parse_source_statuses(std::string_view text);

std::string close_behavior_file_text(const CloseBehavior& state);  // pretty, declared order

// Member inserters for payloads assembled by hand (each lands at its key-sorted place).
void value_field_tags_map(json::Value& object, std::string_view key,
                          const std::map<std::string, std::vector<std::string>>& tags);
void value_field_rotations_map(json::Value& object, std::string_view key,
                               const std::map<std::string, std::int32_t>& rotations);
void value_field_albums(json::Value& object, std::string_view key, const std::vector<AlbumEntry>& albums);
void value_field_sources_map(json::Value& object, std::string_view key,
                             const std::map<std::string, SourceStatus>& sources);

}  // namespace qm
