// blur_scan: blur scores for the photos that have none, measured on the pixels the thumbnail job
// scores (the photo decoded by the thumbnail road, in memory, whether or not its thumbnail file
// exists; media/decode/blur), so both give a photo one score; a photo that cannot be read stays
// unscored for a later scan. And the blurry-photo list with its sizes. The scan pages by row id,
// so unscored photos at the front never hide the rest, and reports {current, total, done} per
// 512-photo batch; current never passes total. Scoring runs on a private pool sized by the
// governor (halved while the user is active), each photo paced by the governor. Blocking: run
// on the blocking pool.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db/cleanup_queries.hpp"
#include "db/sql/library_database.hpp"
#include "records/cleanup_records.hpp"

namespace qm::service {

inline constexpr std::int64_t kBlurBatch = 512;
inline constexpr std::int64_t kBlurryRowBound = 100'000;

using BlurProgressSink = std::function<void(const BlurScanProgress&)>;
// A photo's score; nothing when it cannot be decoded.
using BlurScoreOf = std::function<std::optional<double>(const std::string& photo)>;
BlurScoreOf thumbnail_blur_score();  // media::photo_blur_score, a failure logged

struct BlurScanOptions {
    unsigned threads = 0;  // 0: the governor's concurrency, halved while the user is active
    bool pace = true;      // the governor's pacing and the pause while the user is active
};

Result<std::uint64_t> scan_blur_scores(db::LibraryDatabase* db, const BlurScoreOf& score,
                                       const BlurProgressSink& progress, BlurScanOptions options = {});
Result<std::int64_t> blur_scan_remaining(db::LibraryDatabase* db);


struct BlurSizeTally {
    std::vector<BlurryPhoto> photos;
    std::vector<std::pair<std::string, std::int64_t>> measured;  // sizes read now, 0 included
    std::uint64_t total = 0;                                      // saturating
};
BlurSizeTally blur_size_tally(const std::vector<db::BlurryPhotoRow>& rows);

// Below the threshold, blurriest first; unknown sizes are measured and stored (a failed store
// is only logged).
Result<BlurCleanupResult> get_blurry_photos(db::LibraryDatabase* db, double threshold, std::optional<std::int64_t> limit);

}  // namespace qm::service
