// command_results: results and progress messages of commands that have no record module of
// their own (text and colour hits, backfill batches, OCR status, updates, pre-scan, model file
// download, display size, thumbnail cache, filter candidates, auto-categorising). Each is sent
// as json::to_text: declared order, every field written, absent options and non-finite floats
// as null. None is ever read back.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/json_codec.hpp"

namespace qm {

// confidence is single precision, unlike the double distance of ColorHit, so compare it with float
// values when testing for equality.
struct OcrTextHit {
    std::string path;
    std::string matchedText;
    float confidence = 0;
    bool operator==(const OcrTextHit&) const = default;
};

// The type of r, g and b limits each to 0 to 255; a larger value assigned to one wraps, so 256
// becomes 0. Clamp before storing.
struct ColorHit {
    std::string path;
    std::uint8_t r = 0;
    std::uint8_t g = 0;
    std::uint8_t b = 0;
    double distance = 0;
    bool operator==(const ColorHit&) const = default;
};

// The three counts are stored as given: remaining is not worked out from the other two, so set it
// together with them. Being unsigned, a subtraction that goes below zero would wrap to a huge
// number.
struct BackfillBatchResult {
    std::uint64_t processed = 0;
    std::uint64_t total = 0;
    std::uint64_t remaining = 0;
    bool operator==(const BackfillBatchResult&) const = default;
};

struct OcrStatus {
    bool available = false;
    std::uint64_t totalPhotos = 0;
    std::uint64_t ocrDone = 0;
    std::uint64_t remaining = 0;
    bool operator==(const OcrStatus&) const = default;
};

// The optional texts tell "not known" from "empty": an absent body is written as null, an empty
// one as "".
struct UpdateInfo {
    bool available = false;
    std::string current_version;
    std::optional<std::string> version;
    std::optional<std::string> date;
    std::optional<std::string> body;
    // Starts true, the opposite of available, so code that finds updating impossible has to clear
    // it explicitly.
    bool can_update = true;
    std::optional<std::string> reason;
    bool operator==(const UpdateInfo&) const = default;
};

// stage is free text with no check against the listed words, and message is independent of it, so
// an error stage does not by itself bring a message along.
struct UpdateProgress {
    std::string stage;  // downloading, installing, done, error
    std::uint64_t downloaded = 0;
    std::uint64_t total = 0;
    // Not derived from downloaded and total. total starts at 0, so code that computes the
    // percentage has to handle that case before dividing; 50 of 200 would give 25.
    std::uint32_t percent = 0;
    std::optional<std::string> message;
    bool operator==(const UpdateProgress&) const = default;
};

struct PrescanResult {
    std::string dir;
    std::uint64_t total_photos = 0;
    std::uint64_t already_indexed = 0;
    std::uint64_t already_thumbnailed = 0;
    std::uint64_t estimated_secs = 0;
    // Image files the indexer skips as too small to be photos (receipts, screenshots, icons),
    // and the size they fall short of.
    std::uint64_t skipped_small = 0;
    // A size in bytes, not a count like skipped_small; the two travel together so that the
    // receiver can say which limit was applied.
    std::uint64_t min_photo_bytes = 0;
    // Photos the indexer passes over because their names are not valid UTF-8 (left out when none).
    std::optional<std::uint64_t> skipped_non_utf8;
    bool operator==(const PrescanResult&) const = default;
};

// progress is stored separately from downloaded and total, so all three have to be updated for
// each message.
struct ModelFileProgress {
    std::string filename;
    std::uint32_t progress = 0;
    std::uint64_t downloaded = 0;
    std::uint64_t total = 0;
    std::optional<bool> cancelled;  // true only on the message that reports the stop, never false
    bool operator==(const ModelFileProgress&) const = default;
};

struct PhotoDisplaySize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const PhotoDisplaySize&) const = default;
};

// purging and purge_remaining are set independently; the record does not force the remainder to 0
// when purging is false.
struct ThumbnailCacheStats {
    std::uint64_t count = 0;
    std::uint64_t size_bytes = 0;
    bool purging = false;
    std::uint64_t purge_remaining = 0;
    bool operator==(const ThumbnailCacheStats&) const = default;
};

struct DistrictCount {
    std::string name;
    std::int64_t count = 0;
    bool operator==(const DistrictCount&) const = default;
};

// count is a value of its own and is not summed from districts, so the two can differ, for
// instance when districts is empty.
struct CityCount {
    std::string city;
    std::int64_t count = 0;
    std::vector<DistrictCount> districts;
    bool operator==(const CityCount&) const = default;
};

// locations is a flat list and locationTree a nested one. Nothing here keeps them in step, so a
// change to how places are gathered has to consider both.
struct FilterCandidates {
    std::vector<std::string> cameras;
    std::vector<std::string> locations;
    std::vector<CityCount> locationTree;
    bool operator==(const FilterCandidates&) const = default;
};

struct AutoCategorizeSample {
    std::string path;
    std::vector<std::string> categories;
    std::string sampleText;
    bool operator==(const AutoCategorizeSample&) const = default;
};

// A sample can name several categories, so do not rely on the perCategory values adding up to
// matched. preview is a plain flag: setting it does not reset applied.
struct AutoCategorizeResult {
    std::uint64_t scanned = 0;
    std::uint64_t matched = 0;
    std::uint64_t applied = 0;
    std::map<std::string, std::uint64_t> perCategory;
    std::vector<AutoCategorizeSample> samples;
    bool preview = false;
    bool operator==(const AutoCategorizeResult&) const = default;
};

// The single-member `path` answer of get_image, get_tiny_image, get_original_image and the
// values of get_images_batch (photo path -> ThumbnailRef).
struct ThumbnailRef {
    std::string path;
    bool operator==(const ThumbnailRef&) const = default;
};

// start_thumbnail_generation: [a,b], the generation run's two counts.
std::string thumbnail_generation_counts_text(std::uint64_t first, std::uint64_t second);
// A plain string result (write_backup_to_dir, create_smart_album, get_changelog, ...).
std::string string_result_text(std::string_view text);

// Takes the key from the member name, so renaming a member changes the message. A field that needs
// other handling than json::field bypasses the macro and spells its key by hand, as
// skipped_non_utf8 does.
#define QM_FIELD(S, name) json::field(#name, &S::name)

// The order of the arguments to json::record sets the order of the keys, so keep it in line with
// the struct when adding a member.
inline const auto& json_schema(json::Tag<OcrTextHit>) {
    static const auto s = json::record("OcrTextHit", QM_FIELD(OcrTextHit, path), QM_FIELD(OcrTextHit, matchedText),
                                       QM_FIELD(OcrTextHit, confidence));
    return s;
}
inline const auto& json_schema(json::Tag<ColorHit>) {
    static const auto s = json::record("ColorHit", QM_FIELD(ColorHit, path), QM_FIELD(ColorHit, r),
                                       QM_FIELD(ColorHit, g), QM_FIELD(ColorHit, b), QM_FIELD(ColorHit, distance));
    return s;
}
inline const auto& json_schema(json::Tag<BackfillBatchResult>) {
    using S = BackfillBatchResult;
    static const auto s =
        json::record("BackfillBatchResult", QM_FIELD(S, processed), QM_FIELD(S, total), QM_FIELD(S, remaining));
    return s;
}
inline const auto& json_schema(json::Tag<OcrStatus>) {
    using S = OcrStatus;
    static const auto s = json::record("OcrStatus", QM_FIELD(S, available), QM_FIELD(S, totalPhotos),
                                       QM_FIELD(S, ocrDone), QM_FIELD(S, remaining));
    return s;
}
// A default-built UpdateInfo shows how absent options look:
// {"available":false,"current_version":"","version":null,"date":null,"body":null,"can_update":true,"reason":null}.
inline const auto& json_schema(json::Tag<UpdateInfo>) {
    using S = UpdateInfo;
    static const auto s =
        json::record("UpdateInfo", QM_FIELD(S, available), QM_FIELD(S, current_version), QM_FIELD(S, version),
                     QM_FIELD(S, date), QM_FIELD(S, body), QM_FIELD(S, can_update), QM_FIELD(S, reason));
    return s;
}
inline const auto& json_schema(json::Tag<UpdateProgress>) {
    using S = UpdateProgress;
    static const auto s = json::record("UpdateProgress", QM_FIELD(S, stage), QM_FIELD(S, downloaded),
                                       QM_FIELD(S, total), QM_FIELD(S, percent), QM_FIELD(S, message));
    return s;
}
// skipped_non_utf8 goes through omit_absent, so its key vanishes when there is no value instead of
// being null. With 3 the object ends in "skipped_non_utf8":3; a stored 0 is still a value and
// would be written, so leave the option empty for none.
inline const auto& json_schema(json::Tag<PrescanResult>) {
    using S = PrescanResult;
    static const auto s =
        json::record("PrescanResult", QM_FIELD(S, dir), QM_FIELD(S, total_photos), QM_FIELD(S, already_indexed),
                     QM_FIELD(S, already_thumbnailed), QM_FIELD(S, estimated_secs), QM_FIELD(S, skipped_small),
                     QM_FIELD(S, min_photo_bytes), json::omit_absent("skipped_non_utf8", &S::skipped_non_utf8));
    return s;
}
// cancelled uses the ordinary field, so a running download carries "cancelled":null and a stopped
// one "cancelled":true. The receiver has to treat null as not cancelled.
inline const auto& json_schema(json::Tag<ModelFileProgress>) {
    using S = ModelFileProgress;
    static const auto s = json::record("ModelFileProgress", QM_FIELD(S, filename), QM_FIELD(S, progress),
                                       QM_FIELD(S, downloaded), QM_FIELD(S, total), QM_FIELD(S, cancelled));
    return s;
}
inline const auto& json_schema(json::Tag<PhotoDisplaySize>) {
    static const auto s =
        json::record("PhotoDisplaySize", QM_FIELD(PhotoDisplaySize, width), QM_FIELD(PhotoDisplaySize, height));
    return s;
}
inline const auto& json_schema(json::Tag<ThumbnailCacheStats>) {
    using S = ThumbnailCacheStats;
    static const auto s = json::record("ThumbnailCacheStats", QM_FIELD(S, count), QM_FIELD(S, size_bytes),
                                       QM_FIELD(S, purging), QM_FIELD(S, purge_remaining));
    return s;
}
inline const auto& json_schema(json::Tag<DistrictCount>) {
    static const auto s =
        json::record("DistrictCount", QM_FIELD(DistrictCount, name), QM_FIELD(DistrictCount, count));
    return s;
}
// The districts are written through DistrictCount's own schema, giving for example
// {"city":"A","count":3,"districts":[{"name":"B","count":2}]}. Note that the label is city at one
// level and name at the other.
inline const auto& json_schema(json::Tag<CityCount>) {
    static const auto s = json::record("CityCount", QM_FIELD(CityCount, city), QM_FIELD(CityCount, count),
                                       QM_FIELD(CityCount, districts));
    return s;
}
inline const auto& json_schema(json::Tag<FilterCandidates>) {
    using S = FilterCandidates;
    static const auto s = json::record("FilterCandidates", QM_FIELD(S, cameras), QM_FIELD(S, locations),
                                       QM_FIELD(S, locationTree));
    return s;
}
inline const auto& json_schema(json::Tag<AutoCategorizeSample>) {
    using S = AutoCategorizeSample;
    static const auto s = json::record("AutoCategorizeSample", QM_FIELD(S, path), QM_FIELD(S, categories),
                                       QM_FIELD(S, sampleText));
    return s;
}
// perCategory is a std::map, so insertion order is lost: adding "Food" and then "Art" writes "Art"
// first. A receiver that wants them ranked by count has to sort them.
inline const auto& json_schema(json::Tag<AutoCategorizeResult>) {
    using S = AutoCategorizeResult;
    static const auto s =
        json::record("AutoCategorizeResult", QM_FIELD(S, scanned), QM_FIELD(S, matched), QM_FIELD(S, applied),
                     QM_FIELD(S, perCategory), QM_FIELD(S, samples), QM_FIELD(S, preview));
    return s;
}
// Even with one member the answer is an object, {"path":"..."}, and not a bare string as
// string_result_text would give.
inline const auto& json_schema(json::Tag<ThumbnailRef>) {
    static const auto s = json::record("ThumbnailRef", QM_FIELD(ThumbnailRef, path));
    return s;
}

#undef QM_FIELD

}  // namespace qm
