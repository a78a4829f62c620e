// color_search: the stored dominant colours nearest a given one, and the batch-wise backfill
// that computes the missing ones from the photos' thumbnails (a one-pixel triangle-filtered
// reduction, the centre counting about twice the edges). A photo whose colour cannot be
// computed gets no row, so it never matches a colour as black; photos under a source folder that
// is away (an unplugged drive) are passed over without a try; the backfill's progress counts
// rows of library photos only, and a batch that adds nothing reports remaining 0 so that a
// caller's loop ends.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "db/sql/library_database.hpp"
#include "platform/error.hpp"
#include "records/json_codec.hpp"

namespace qm::service {

struct ColorHit {
    std::string path;
    std::uint8_t r = 0;
    std::uint8_t g = 0;
    std::uint8_t b = 0;
    double distance = 0;  // Euclidean in RGB, two decimals
    bool operator==(const ColorHit&) const = default;
};

struct BatchProgress {
    std::uint64_t processed = 0;
    std::uint64_t total = 0;
    std::uint64_t remaining = 0;
    bool operator==(const BatchProgress&) const = default;
};

struct Rgb {
    std::uint8_t r = 0;
    std::uint8_t g = 0;
    std::uint8_t b = 0;
    bool operator==(const Rgb&) const = default;
};

// "DB 未初始化" without a database. Limit 50 when absent, at most 500; 0 gives nothing.
Result<std::vector<ColorHit>> search_by_color(db::LibraryDatabase* db, Rgb colour, std::optional<std::uint64_t> limit);

// The colour of one photo, or the reason it has none.
using ColourOf = std::function<Result<Rgb>(const std::string& photo)>;
// From the photo's thumbnail (made now when missing, without an event).
Result<Rgb> dominant_color_of_photo(const std::string& photo);
// The same from a thumbnail file already made; one drawn on the checkerboard (a picture with
// transparent pixels) gives way to the photo's own pixels, its clear ones white.
Result<Rgb> dominant_color_of_files(const std::string& photo, const std::string& thumbnail);
// Of decoded 8-bit RGB pixels.
Result<Rgb> dominant_color(const std::vector<std::uint8_t>& rgb, std::uint32_t width, std::uint32_t height);

// The photos whose colour failed in this process: later batches pass them over (a restart
// tries them again), so a few broken files never stall the photos behind them.
class FailedColours {
public:
    void add(const std::string& path);
    bool contains(const std::string& path) const;
    std::size_t size() const;

private:
    mutable std::mutex mutex_;
    std::unordered_set<std::string> paths_;
};
FailedColours& failed_colours();

// The source folders that are away now: their photos are read past by the backfill, not tried.
using AwayFolders = std::function<std::vector<std::string>()>;
// The configured source folders whose drive or folder is not reachable (photo_scope's volume rule).
std::vector<std::string> away_source_folders();

// One batch: batchSize 2000 when absent, 0 counts as 1, at most 20000. The photos that fail are
// logged once a batch, each kind of failure with its count and first paths.
Result<BatchProgress> backfill_colors_batch(db::LibraryDatabase* db, std::optional<std::uint64_t> batch_size,
                                            FailedColours& failed = failed_colours(),
                                            const ColourOf& colour_of = dominant_color_of_photo,
                                            const AwayFolders& away_folders = away_source_folders);

inline const auto& json_schema(json::Tag<ColorHit>) {
    using S = ColorHit;
    static const auto s = json::record("ColorMatch", json::field("path", &S::path), json::field("r", &S::r),
                                       json::field("g", &S::g), json::field("b", &S::b),
                                       json::field("distance", &S::distance));
    return s;
}
inline const auto& json_schema(json::Tag<BatchProgress>) {
    using S = BatchProgress;
    static const auto s = json::record("BatchProgress", json::field("processed", &S::processed),
                                       json::field("total", &S::total), json::field("remaining", &S::remaining));
    return s;
}

}  // namespace qm::service
