// thumbnail_task: one photo's 400-pixel JPEG thumbnail, its BlurHash and its blur score, and
// the executor of the queue's "thumbnail" batches.
// The cheapest good road is taken: the camera's embedded EXIF thumbnail (JPEG without
// orientation), else a shrink-on-load decode at thumbnail size with the EXIF orientation applied
// once, else the whole file. Transparent pixels are composited onto white on every road for the
// BlurHash, the blur score reads them over white and over black, and the thumbnail shows them
// over the JPEG encoder's checkerboard, dark behind light content (made at the thumbnail's size,
// so the squares stay sharp). The
// scaled decode comes back at the thumbnail size itself, so no photo is resampled twice. Files
// are written to a temp name beside the target and renamed, so a half-written thumbnail is never
// seen. The blur score is measured on the road's decode of the photo itself (media/decode/blur),
// never on the camera's embedded thumbnail; photo_blur_score takes the same road to the same
// pixels without writing anything (the blur scan's score).
// Blur scores leave through the installed sink only. Blocking; run on worker threads.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "media/decode/image_decoder.hpp"
#include "core/sqlite/task_queue.hpp"
#include "platform/error.hpp"
#include "records/task_payloads.hpp"

namespace qm::media {

class BlurhashCache;

inline constexpr std::uint32_t kThumbnailSide = 400;
inline constexpr int kThumbnailQuality = 80;

struct ThumbnailOutput {
    std::optional<double> blur_score;
    std::uint64_t source_size = 0;
    std::uint64_t thumbnail_size = 0;
};

struct ThumbnailJpeg {
    std::uint64_t size = 0;
};

// Writes `bytes` to a temp file beside `target` and renames it over the target.
Result<void> write_file_replacing(const std::filesystem::path& target, std::string_view bytes);

Result<std::string> encode_blurhash_rgb(const DecodedRgb& image);
void store_image_blurhash(const DecodedRgb& image, const std::string& image_path, BlurhashCache& cache);
Result<void> write_rgb_jpeg(const DecodedRgb& image, const std::filesystem::path& path, int quality);

Result<ThumbnailOutput> run_thumbnail_task(const std::string& image_path, const std::string& thumb_path,
                                           bool want_blurhash, std::optional<std::uint64_t> source_size,
                                           BlurhashCache& cache);

// ---- blur scores ----

// The photo's blur score from the decode run_thumbnail_task makes, in memory: the same number
// the thumbnail job stores for that photo. Fails as the decode does, or for a photo of 2 pixels
// or less on a side.
Result<double> photo_blur_score(const std::string& image_path);

// Where the blur scores of the thumbnail jobs leave media/ (media includes nothing of db/): a
// batch's (photo path, score) pairs in one call. The application installs the one sink at
// start-up (the library's, service/indexing/blur_scores); the batches' hooks and on-demand
// generation hand their scores to it.
using BlurScoreSink = std::function<Result<void>(std::span<const std::pair<std::string, double>>)>;
void set_blur_score_sink(BlurScoreSink sink);
// The installed sink's answer; "no blur score sink installed" when there is none. Nothing to
// store is success.
Result<void> store_blur_scores(std::span<const std::pair<std::string, double>> scores);

// ---- batches ----

// A queue submission of type "thumbnail"; missing sizes are read from the files (4 MiB when
// unreadable); expected writes 512 KiB a photo.
core::TaskSubmission build_thumbnail_batch_submission(std::string key, std::vector<ThumbnailTaskPayload> payloads,
                                                      std::string group);

// What a batch asks of the rest of the system; empty functions do nothing.
struct ThumbnailBatchHooks {
    std::function<void()> wait_while_user_active;  // before the batch (at most 20 s)
    std::function<void()> acquire_permit;          // before each photo
    std::function<void()> release_permit;
    std::function<void()> pace;                    // throttle pacing and duty-cycle pause
    // Takes the batch's scores in one go; empty: the installed sink (store_blur_scores).
    BlurScoreSink store_blur_scores;
    BlurhashCache* blurhashes = nullptr;  // null: the process-wide cache
    std::chrono::milliseconds item_timeout = std::chrono::seconds(60);
};

// Thumbnail batches running and thumbnail workers (text recognition gives way to them).
std::uint64_t thumbnail_batches_running();
std::uint64_t thumbnail_workers();
void thumbnail_workers_add();
void thumbnail_workers_sub();  // never below 0

// The executor: only a missing or unreadable payload fails the task; each photo's failure is
// logged and the batch goes on. A shutdown ends the batch ("batch interrupted by shutdown", the
// queue runs it again) between photos and also while a photo's decode runs: the batch stops
// waiting for it within 50 ms and the decode finishes on its own thread, touching nothing the
// batch's caller owns.
Result<void> run_thumbnail_batch(core::TaskContext& context, const ThumbnailBatchHooks& hooks);

}  // namespace qm::media
