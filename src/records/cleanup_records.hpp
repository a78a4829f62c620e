// cleanup_records: what the clean-up and deletion commands answer: duplicate groups and their
// scan progress, the byte-check verdicts before a duplicate is deleted, blurry photos and their
// scan progress, the best-photo pick, and the results of deleting and purging. All are written
// with json::to_text: keys in declared order, none left out, non-finite floats as null. Note the
// key styles: DuplicatePhoto has `file_size`, BlurryPhoto `fileSize` and `blurScore`.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "records/json_codec.hpp"

namespace qm {

// The schema further down takes each JSON key from the member's name, so renaming a member here
// changes what the receiver sees.
struct DuplicatePhoto {
    std::string path;
    std::uint64_t file_size = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::string datetime;  // as stored, never null
    std::string content_hash;
    bool operator==(const DuplicatePhoto&) const = default;
};

// Plain storage: nothing here ties total_size to the entries of photos, so code that changes the
// list has to see to the total itself.
struct DuplicateGroup {
    std::string group_id;    // "exact_{}" / "similar_{}"
    std::string group_type;  // "exact" or "similar"
    // A NaN makes the group unequal even to itself under the defaulted comparison, besides
    // reaching the receiver as null.
    double similarity = 0;
    std::vector<DuplicatePhoto> photos;
    std::uint64_t total_size = 0;
    bool operator==(const DuplicateGroup&) const = default;
};

struct DuplicateScanResult {
    std::vector<DuplicateGroup> groups;
    std::uint64_t total = 0;
    std::uint64_t totalPhotos = 0;
    std::uint64_t totalSaveableBytes = 0;
    bool cancelled = false;
    bool operator==(const DuplicateScanResult&) const = default;
};

// stage is free text rather than an enum, so a misspelled stage compiles and is sent as it stands.
// done and cancelled are independent flags, both false until set.
struct DuplicateProgress {
    std::string stage;  // exact, similar, done
    std::uint64_t current = 0;
    std::uint64_t total = 0;
    std::uint64_t groups = 0;
    bool done = false;
    bool cancelled = false;
    bool operator==(const DuplicateProgress&) const = default;
};

struct DedupVerdict {
    std::string path;
    std::string verdict;  // identical or different
    std::string detail;
    bool operator==(const DedupVerdict&) const = default;
};

struct BlurryPhoto {
    std::string path;
    double blurScore = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::string datetime;
    std::uint64_t fileSize = 0;
    bool operator==(const BlurryPhoto&) const = default;
};

// The record does not enforce the order of photos: the list has to be sorted before it is put
// here, since the vector is written as it stands.
struct BlurCleanupResult {
    std::vector<BlurryPhoto> photos;  // lowest blur score first
    std::uint64_t total = 0;
    std::uint64_t totalSaveableBytes = 0;
    bool operator==(const BlurCleanupResult&) const = default;
};

struct BlurScanProgress {
    std::uint64_t current = 0;
    std::uint64_t total = 0;
    bool done = false;
    bool operator==(const BlurScanProgress&) const = default;
};

// Nothing here computes score from the other values or limits isBest to one item in a list; both
// are up to the code that fills the items.
struct SmartPickItem {
    std::string path;
    double score = 0;
    bool isBest = false;
    double clarity = 0;
    double resolution = 0;
    std::int32_t rating = 0;
    std::string reason;
    bool operator==(const SmartPickItem&) const = default;
};

// A partial failure fills both lists, so a non-empty deleted does not mean that everything went.
// The two counts are stored separately and not derived from the list lengths.
struct DeleteResult {
    std::vector<std::string> deleted;
    std::vector<std::string> failed;
    std::uint64_t db_removed = 0;
    std::uint64_t freed_bytes = 0;
    bool operator==(const DeleteResult&) const = default;
};

// What a purge of a vanished photo came to; written as its word.
enum class PurgeOutcome { purged, file_present, uncertain, volume_unreachable };
// The words stand in the enumerators' order: uncertain has the value 2 and words[2] is
// "uncertain". A new outcome needs its word at the matching position. The array is static because
// the returned span only points at it and must stay valid after the call.
inline std::span<const std::string_view> json_words(json::Tag<PurgeOutcome>) {
    static constexpr std::string_view words[] = {"purged", "file_present", "uncertain", "volume_unreachable"};
    return words;
}

struct PurgeResult {
    // Starts as uncertain, so a result that was never filled in does not claim that the photo was
    // purged.
    PurgeOutcome status = PurgeOutcome::uncertain;
    std::uint64_t db_removed = 0;
    bool operator==(const PurgeResult&) const = default;
};

// Makes the member name serve as the JSON key too: QM_FIELD(S, file_size) becomes
// json::field("file_size", &S::file_size), so the two cannot drift apart. It is undefined again
// after the last schema to keep it out of including files.
#define QM_FIELD(S, name) json::field(#name, &S::name)

// The Tag parameter carries no data and just selects the overload for a type. The schema is a
// function-local static, built on the first call and returned by reference after that. Because the
// return type is deduced, the body has to be seen before any use, so these definitions stay in the
// header.
inline const auto& json_schema(json::Tag<DuplicatePhoto>) {
    using S = DuplicatePhoto;
    static const auto s = json::record("DuplicatePhoto", QM_FIELD(S, path), QM_FIELD(S, file_size),
                                       QM_FIELD(S, width), QM_FIELD(S, height), QM_FIELD(S, datetime),
                                       QM_FIELD(S, content_hash));
    return s;
}
inline const auto& json_schema(json::Tag<DuplicateGroup>) {
    using S = DuplicateGroup;
    static const auto s = json::record("DuplicateGroup", QM_FIELD(S, group_id), QM_FIELD(S, group_type),
                                       QM_FIELD(S, similarity), QM_FIELD(S, photos), QM_FIELD(S, total_size));
    return s;
}
inline const auto& json_schema(json::Tag<DuplicateScanResult>) {
    using S = DuplicateScanResult;
    static const auto s = json::record("DuplicateScanResult", QM_FIELD(S, groups), QM_FIELD(S, total),
                                       QM_FIELD(S, totalPhotos), QM_FIELD(S, totalSaveableBytes),
                                       QM_FIELD(S, cancelled));
    return s;
}
inline const auto& json_schema(json::Tag<DuplicateProgress>) {
    using S = DuplicateProgress;
    static const auto s = json::record("DuplicateProgress", QM_FIELD(S, stage), QM_FIELD(S, current),
                                       QM_FIELD(S, total), QM_FIELD(S, groups), QM_FIELD(S, done),
                                       QM_FIELD(S, cancelled));
    return s;
}
inline const auto& json_schema(json::Tag<DedupVerdict>) {
    using S = DedupVerdict;
    static const auto s = json::record("DedupVerdict", QM_FIELD(S, path), QM_FIELD(S, verdict), QM_FIELD(S, detail));
    return s;
}
inline const auto& json_schema(json::Tag<BlurryPhoto>) {
    using S = BlurryPhoto;
    static const auto s = json::record("BlurryPhoto", QM_FIELD(S, path), QM_FIELD(S, blurScore), QM_FIELD(S, width),
                                       QM_FIELD(S, height), QM_FIELD(S, datetime), QM_FIELD(S, fileSize));
    return s;
}
inline const auto& json_schema(json::Tag<BlurCleanupResult>) {
    using S = BlurCleanupResult;
    static const auto s = json::record("BlurCleanupResult", QM_FIELD(S, photos), QM_FIELD(S, total),
                                       QM_FIELD(S, totalSaveableBytes));
    return s;
}
inline const auto& json_schema(json::Tag<BlurScanProgress>) {
    using S = BlurScanProgress;
    static const auto s = json::record("BlurScanProgress", QM_FIELD(S, current), QM_FIELD(S, total), QM_FIELD(S, done));
    return s;
}
inline const auto& json_schema(json::Tag<SmartPickItem>) {
    using S = SmartPickItem;
    static const auto s = json::record("SmartPickItem", QM_FIELD(S, path), QM_FIELD(S, score), QM_FIELD(S, isBest),
                                       QM_FIELD(S, clarity), QM_FIELD(S, resolution), QM_FIELD(S, rating),
                                       QM_FIELD(S, reason));
    return s;
}
inline const auto& json_schema(json::Tag<DeleteResult>) {
    using S = DeleteResult;
    static const auto s = json::record("DeleteResult", QM_FIELD(S, deleted), QM_FIELD(S, failed),
                                       QM_FIELD(S, db_removed), QM_FIELD(S, freed_bytes));
    return s;
}
// A default-built result comes out as {"status":"uncertain","db_removed":0}: the enum is written
// through json_words, not as its number.
inline const auto& json_schema(json::Tag<PurgeResult>) {
    static const auto s = json::record("PurgeResult", QM_FIELD(PurgeResult, status), QM_FIELD(PurgeResult, db_removed));
    return s;
}

#undef QM_FIELD

// auto_tags.json: photo path -> the tag entries as built (any JSON values); compact.
std::string auto_tags_file_text(const std::map<std::string, std::vector<json::Value>>& tags);
// auto_classification.json: photo path -> the categories it was put in; compact.
std::string auto_classification_file_text(const std::map<std::string, std::vector<std::string>>& classes);

}  // namespace qm
