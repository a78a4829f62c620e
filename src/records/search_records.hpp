// search_records: what the search and browse commands answer: the hit SearchResult and the
// paged SearchPage, the smart-album page of listing rows, smart-album rows, per-folder counts,
// memory cards, the city footprint and search suggestions; plus the assembly of memory cards
// from photos grouped by year. All are written with json::to_text in declared order; absent
// options are null, never left out; nothing is sorted.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/json_codec.hpp"
#include "records/photo_records.hpp"

namespace qm {

// A photo's metadata as a hit carries it: a field the result form leaves out is absent (null).
using ResultMetadata = BasicPhotoMetadata<std::optional<std::string>, std::optional<std::uint32_t>>;

struct SearchResult {
    std::string path;
    double similarity = 1;  // listings that do not rank write 1
    ResultMetadata meta;
    std::optional<std::int32_t> rating;
    bool operator==(const SearchResult&) const = default;
};

// A SearchResult whose texts stay where they were read (a statement's row, a buffer of rows):
// written exactly as the SearchResult it stands for, never read; what it views outlives it.
using ResultMetadataView = BasicPhotoMetadata<std::optional<std::string_view>, std::optional<std::uint32_t>>;
struct SearchResultView {
    std::string_view path;
    double similarity = 1;
    ResultMetadataView meta;
    std::optional<std::int32_t> rating;
};
SearchResultView view_of(const SearchResult& r);
SearchResult result_of(const SearchResultView& v);

struct SearchPage {
    std::vector<SearchResult> results;  // rank order
    bool hasMore = false;
    std::uint64_t searchId = 0;
    std::uint64_t total = 0;
    std::uint64_t totalMatches = 0;
    bool capped = false;
    bool incomplete = false;  // vectors are being made again after a change of model: matches may be missing
    bool operator==(const SearchPage&) const = default;
};

// One listing row of the library.
struct PhotoRow {
    std::string path;
    std::string datetime;
    std::string camera;
    std::string lens;
    std::string gps;
    std::string location;
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t rating = 0;
    bool operator==(const PhotoRow&) const = default;
};

struct PhotoPage {
    std::vector<PhotoRow> photos;
    std::uint64_t total = 0;
    bool hasMore = false;
    bool operator==(const PhotoPage&) const = default;
};

struct SmartAlbumRow {
    std::string id;
    std::string name;
    std::string icon;
    std::string rule_json;
    std::string cover;
    double created_at = 0;
    bool operator==(const SmartAlbumRow&) const = default;
};

struct DirCount {
    std::string dir;
    std::uint32_t count = 0;
    bool operator==(const DirCount&) const = default;
};

struct Memory {
    std::string id;
    std::string title;
    std::string subtitle;
    std::string memoryType;
    std::string coverPath;
    std::vector<std::string> paths;
    bool operator==(const Memory&) const = default;
};

struct CityFootprint {
    std::string location;
    std::int64_t photoCount = 0;
    std::string firstDate;
    std::string lastDate;
    std::string sampleGps;
    std::string samplePath;
    bool operator==(const CityFootprint&) const = default;
};

struct BehaviorSuggestion {
    std::string text;
    std::string source;
    std::int64_t count = 0;
    bool operator==(const BehaviorSuggestion&) const = default;
};

// The photos of one year for a memory kind, in display order.
struct MemoryYearGroup {
    std::string year;
    std::vector<std::string> paths;
    bool operator==(const MemoryYearGroup&) const = default;
};

// Appends one card per group: id "<kind>_<year>", title "<year><suffix>", subtitle
// "<n> 张照片", cover the first photo (empty without photos).
void assemble_memory_cards(std::string_view kind, std::string_view title_suffix,
                           const std::vector<MemoryYearGroup>& groups, std::vector<Memory>& out);

#define QM_FIELD(S, name) json::field(#name, &S::name)

// One key list for a result and for its view, so the two are written alike by construction; the
// metadata's keys stand among the result's own, in the metadata's order.
#define QM_META(S, name) json::within(&S::meta, QM_FIELD(decltype(S::meta), name))
template <class S>
const auto& search_result_schema() {
    static const auto s = json::record(
        "SearchResult", QM_FIELD(S, path), QM_FIELD(S, similarity), QM_META(S, datetime), QM_META(S, camera),
        QM_META(S, lens), QM_META(S, gps), QM_META(S, location), QM_META(S, location_district),
        QM_META(S, width), QM_META(S, height), QM_FIELD(S, rating));
    return s;
}
#undef QM_META
inline const auto& json_schema(json::Tag<SearchResult>) { return search_result_schema<SearchResult>(); }
// Hit lists are the longest answers: each result is written at once (json_codec).
inline constexpr bool json_at_once(json::Tag<SearchResult>) { return true; }
inline const auto& json_schema(json::Tag<SearchResultView>) { return search_result_schema<SearchResultView>(); }
inline constexpr bool json_at_once(json::Tag<SearchResultView>) { return true; }
inline const auto& json_schema(json::Tag<SearchPage>) {
    using S = SearchPage;
    static const auto s = json::record("SearchPage", QM_FIELD(S, results), QM_FIELD(S, hasMore),
                                       QM_FIELD(S, searchId), QM_FIELD(S, total), QM_FIELD(S, totalMatches),
                                       QM_FIELD(S, capped), QM_FIELD(S, incomplete));
    return s;
}
inline const auto& json_schema(json::Tag<PhotoRow>) {
    using S = PhotoRow;
    static const auto s = json::record("PhotoRow", QM_FIELD(S, path), QM_FIELD(S, datetime), QM_FIELD(S, camera),
                                       QM_FIELD(S, lens), QM_FIELD(S, gps), QM_FIELD(S, location),
                                       QM_FIELD(S, width), QM_FIELD(S, height), QM_FIELD(S, rating));
    return s;
}
inline const auto& json_schema(json::Tag<PhotoPage>) {
    using S = PhotoPage;
    static const auto s = json::record("PhotoPage", QM_FIELD(S, photos), QM_FIELD(S, total), QM_FIELD(S, hasMore));
    return s;
}
inline const auto& json_schema(json::Tag<SmartAlbumRow>) {
    using S = SmartAlbumRow;
    static const auto s = json::record("SmartAlbumRow", QM_FIELD(S, id), QM_FIELD(S, name), QM_FIELD(S, icon),
                                       QM_FIELD(S, rule_json), QM_FIELD(S, cover), QM_FIELD(S, created_at));
    return s;
}
inline const auto& json_schema(json::Tag<DirCount>) {
    static const auto s = json::record("DirCount", QM_FIELD(DirCount, dir), QM_FIELD(DirCount, count));
    return s;
}
inline const auto& json_schema(json::Tag<Memory>) {
    using S = Memory;
    static const auto s = json::record("Memory", QM_FIELD(S, id), QM_FIELD(S, title), QM_FIELD(S, subtitle),
                                       QM_FIELD(S, memoryType), QM_FIELD(S, coverPath), QM_FIELD(S, paths));
    return s;
}
inline const auto& json_schema(json::Tag<CityFootprint>) {
    using S = CityFootprint;
    static const auto s = json::record("CityFootprint", QM_FIELD(S, location), QM_FIELD(S, photoCount),
                                       QM_FIELD(S, firstDate), QM_FIELD(S, lastDate), QM_FIELD(S, sampleGps),
                                       QM_FIELD(S, samplePath));
    return s;
}
inline const auto& json_schema(json::Tag<BehaviorSuggestion>) {
    using S = BehaviorSuggestion;
    static const auto s =
        json::record("BehaviorSuggestion", QM_FIELD(S, text), QM_FIELD(S, source), QM_FIELD(S, count));
    return s;
}

#undef QM_FIELD

}  // namespace qm
