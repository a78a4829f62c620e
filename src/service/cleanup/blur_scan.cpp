/*
 * Fills in missing blur scores batch by batch, and lists the photos a threshold calls blurry with
 * the bytes they take up. The scan walks the unscored photos by id, scores a batch in parallel
 * through the caller's function and writes it before reading the next. The listing works from
 * stored scores; it touches files only where a size is missing, and stores what it measured for
 * the next call.
 */
#include "service/cleanup/blur_scan.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <limits>
#include <thread>

#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include "core/governor/governor.hpp"
#include "core/log/logger.hpp"
#include "db/photo_writes.hpp"
#include "media/decode/blur.hpp"
#include "media/thumbnails/thumbnail_task.hpp"

namespace qm::service {
namespace {

constexpr std::string_view kLog = "quillmere_lib::service::search";
constexpr auto kActivePause = std::chrono::milliseconds(60);

// An explicit thread count wins over everything. Otherwise the governor's figure is halved,
// rounding up, while the user is active: 8 becomes 4, 5 becomes 3, 1 stays 1.
unsigned scan_threads(const BlurScanOptions& o) {
    if (o.threads > 0) return o.threads;
    auto c = static_cast<unsigned>(std::max<std::uint64_t>(1, core::governor().max_concurrent()));
    if (core::user_recently_active()) c = (c + 1) / 2;
    return std::max(1U, c);
}

}  // namespace

// A failed decode is logged and becomes an empty score, so one bad file does not end the scan.
BlurScoreOf thumbnail_blur_score() {
    return [](const std::string& photo) -> std::optional<double> {
        auto score = media::photo_blur_score(photo);
        if (!score) {
            log::warn(kLog, "[Blur] decode failed for {}: {}", photo, score.error().message);
            return std::nullopt;
        }
        return *score;
    };
}

Result<std::int64_t> blur_scan_remaining(db::LibraryDatabase* db) {
    if (db == nullptr) return fail("relational_db 未初始化");
    return db::count_photos_without_blur_score(*db);
}

Result<std::uint64_t> scan_blur_scores(db::LibraryDatabase* db, const BlurScoreOf& score,
                                       const BlurProgressSink& progress, BlurScanOptions options) {
    const auto start = std::chrono::steady_clock::now();
    const auto send = [&](BlurScanProgress p) {
        if (progress) progress(p);
    };
    auto counted = blur_scan_remaining(db);
    if (!counted) return std::unexpected(counted.error());
    const auto total = static_cast<std::uint64_t>(std::max<std::int64_t>(0, *counted));
    log::info(kLog, "[Blur] scan start, {} photos to score", total);
    send({0, total, false});

    // The arena bounds the parallelism of this scan. Its size is fixed here; later user activity
    // only changes the pauses.
    tbb::task_arena pool(static_cast<int>(scan_threads(options)));
    std::uint64_t current = 0;
    std::int64_t after = 0;
    for (;;) {
        auto batch = db::unscored_photos_after(*db, after, kBlurBatch);
        if (!batch) return std::unexpected(batch.error());
        if (batch->empty()) break;
        // The cursor passes the whole batch, failures included. Those stay unscored, so asking
        // again from the start would return them without end.
        after = batch->back().id;
        // One slot per photo: each task writes only its own index, so no lock is needed.
        std::vector<std::optional<double>> scores(batch->size());
        // execute returns when the loop is done, so the scores are complete below. The score
        // function runs on several threads at once and must allow that.
        pool.execute([&] {
            tbb::parallel_for(std::size_t{0}, batch->size(), [&](std::size_t k) {
                // Checked before each photo, so a running batch slows down soon after the user
                // becomes active.
                if (options.pace) {
                    core::pace_if_throttled();
                    if (core::user_recently_active()) std::this_thread::sleep_for(kActivePause);
                }
                scores[k] = score((*batch)[k].path);
            });
        });
        std::vector<std::pair<std::string, double>> pairs;
        for (std::size_t k = 0; k < batch->size(); ++k)
            if (scores[k]) pairs.emplace_back((*batch)[k].path, *scores[k]);
        if (pairs.empty())
            log::info(kLog, "[Blur] 本批 {} 张均无法评分（文件不可读），留待下次扫描", batch->size());
        else if (auto w = db::update_blur_scores_batch(*db, pairs); !w)
            return std::unexpected(w.error());
        // Photos indexed during the scan may be met too; the count stays within what was promised.
        current = std::min(total, current + batch->size());
        send({current, total, false});
    }
    // Sent even when there was nothing to score; a return on an error sends no closing report.
    send({current, total, true});
    const auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    log::info(kLog, "[Blur] scan done, scored={}, elapsed={:.2f}s", current, elapsed);
    // Counts the photos gone through, up to total: a batch of 200 with 5 unreadable files adds
    // 200.
    return current;
}

BlurSizeTally blur_size_tally(const std::vector<db::BlurryPhotoRow>& rows) {
    BlurSizeTally t;
    t.photos.reserve(rows.size());
    for (const auto& r : rows) {
        std::int64_t size = r.file_size;
        // A stored size of 0 or less counts as unknown. A file that cannot be measured is recorded
        // as 0 and so is measured again next time.
        if (size <= 0) {
            std::error_code ec;
            const auto s = std::filesystem::file_size(r.path, ec);
            size = ec ? 0 : static_cast<std::int64_t>(std::min<std::uintmax_t>(s, std::numeric_limits<std::int64_t>::max()));
            t.measured.emplace_back(r.path, size);
        }
        const auto u = static_cast<std::uint64_t>(size);
        // Compared by subtraction because the sum itself could wrap: with total at the maximum
        // less 5, adding 10 gives the maximum.
        t.total = t.total > std::numeric_limits<std::uint64_t>::max() - u ? std::numeric_limits<std::uint64_t>::max()
                                                                          : t.total + u;
        t.photos.push_back({r.path, r.blur_score, r.width, r.height, r.datetime, u});
    }
    return t;
}

Result<BlurCleanupResult> get_blurry_photos(db::LibraryDatabase* db, double threshold, std::optional<std::int64_t> limit) {
    // A limit can only raise the bound; an absent or smaller one leaves kBlurryRowBound in force.
    const std::int64_t bound = limit && *limit > kBlurryRowBound ? *limit : kBlurryRowBound;
    if (db == nullptr) return fail("relational_db 未初始化");
    auto rows = db::query_blurry_photos(*db, threshold, bound);
    if (!rows) return std::unexpected(rows.error());
    auto tally = blur_size_tally(*rows);
    // A failure to store the sizes is only logged, as the answer already holds them.
    if (!tally.measured.empty())
        if (auto w = db::update_file_sizes_batch(*db, tally.measured); !w)
            log::warn(kLog, "[Blur] file_size 回填失败（下次打开会重试）: {}", w.error().message);
    log::info(kLog, "[Blur] {} blurry photos, {} bytes saveable", tally.photos.size(), tally.total);
    BlurCleanupResult r;
    // Read before the photos are moved out of the tally below.
    r.total = tally.photos.size();
    r.totalSaveableBytes = tally.total;
    r.photos = std::move(tally.photos);
    return r;
}

}  // namespace qm::service
