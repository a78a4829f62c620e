// source_status_record: the indexing status of one source folder (SourceStatus) and the folder
// map of the legacy sources.json file (SourceStatuses), with their JSON forms. Every member has
// a default; last_scan_at and error are written as null when absent.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "records/json_codec.hpp"

namespace qm {

struct SourceStatus {
    std::string status;
    std::uint64_t total = 0;
    std::uint64_t indexed = 0;
    std::uint64_t thumbnails = 0;
    std::optional<std::uint64_t> last_scan_at;
    bool stopped_manually = false;
    std::optional<std::string> error;
    bool operator==(const SourceStatus&) const = default;
};

struct SourceStatuses {
    std::map<std::string, SourceStatus> sources;  // folder key -> status
    bool operator==(const SourceStatuses&) const = default;
};

inline const auto& json_schema(json::Tag<SourceStatus>) {
    static const auto s = json::record(
        "SourceStatus", json::field("status", &SourceStatus::status), json::field("total", &SourceStatus::total),
        json::field("indexed", &SourceStatus::indexed), json::field("thumbnails", &SourceStatus::thumbnails),
        json::field("last_scan_at", &SourceStatus::last_scan_at),
        json::field("stopped_manually", &SourceStatus::stopped_manually), json::field("error", &SourceStatus::error));
    return s;
}

inline const auto& json_schema(json::Tag<SourceStatuses>) {
    static const auto s = json::record("SourceStatuses", json::field("sources", &SourceStatuses::sources));
    return s;
}

// The whole text of a file: strict, nothing but whitespace after the object.
inline Result<SourceStatuses> parse_source_statuses(std::string_view text) { return json::parse<SourceStatuses>(text); }

}  // namespace qm
