#include "service/browse/color_search.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>

#include <fmt/ranges.h>
#include <oneapi/tbb/parallel_for.h>

#include "core/config.hpp"
#include "core/log/failure_tally.hpp"
#include "core/log/logger.hpp"
#include "core/runtime.hpp"
#include "db/colour_rows.hpp"
#include "db/photo_lookup.hpp"
#include "media/decode/checkerboard.hpp"
#include "media/decode/image_decoder.hpp"
#include "media/decode/photo_file.hpp"
#include "media/decode/resampler.hpp"
#include "media/thumbnails/thumbnail_serving.hpp"
#include "db/summary_cache.hpp"
#include "service/library/scope/photo_scope.hpp"

namespace qm::service {
namespace {

constexpr std::string_view kLog = "quillmere_lib::service::color_search";
constexpr std::string_view kNoDatabase = "DB 未初始化";
constexpr std::uint64_t kDefaultColorLimit = 50;
constexpr std::uint64_t kMaxColorLimit = 500;
constexpr std::uint64_t kDefaultColorBatch = 2000;
constexpr std::uint64_t kMaxBatch = 20000;
// A transparent picture is read again at this bound: enough pixels for one average colour.
constexpr std::uint32_t kOwnColourBound = 400;

// The photos and those with their colour, kept while no photo row or favourite changes and the
// colour rows are as many (only a batch adds colour rows). The count of those with their colour
// reads every colour row against the photos, about 0.3 s at a million, and a colour filter asks
// for a batch before each of its queries: in a library whose photos all have theirs, it answers
// from here.
db::SummaryCache<BatchProgress>& colour_progress() {
    static db::SummaryCache<BatchProgress> instance;
    return instance;
}

Result<BatchProgress> colour_progress_now(db::LibraryDatabase& db) {
    auto counts = db::library_counts(db);
    if (!counts) return std::unexpected(counts.error());
    const auto total = static_cast<std::uint64_t>(std::max<std::int64_t>(counts->photos, 0));
    auto done_count = db::count_library_photo_colors(db);
    if (!done_count) return std::unexpected(done_count.error());
    const auto done = static_cast<std::uint64_t>(std::max<std::int64_t>(*done_count, 0));
    return BatchProgress{done, total, total > done ? total - done : 0};
}

}  // namespace

void FailedColours::add(const std::string& path) {
    std::lock_guard lock(mutex_);
    paths_.insert(path);
}
bool FailedColours::contains(const std::string& path) const {
    std::lock_guard lock(mutex_);
    return paths_.contains(path);
}
std::size_t FailedColours::size() const {
    std::lock_guard lock(mutex_);
    return paths_.size();
}
FailedColours& failed_colours() {
    static FailedColours instance;
    return instance;
}

Result<std::vector<ColorHit>> search_by_color(db::LibraryDatabase* db, Rgb colour, std::optional<std::uint64_t> limit) {
    if (db == nullptr) return fail_text(std::string(kNoDatabase));
    const std::uint64_t n = std::min(limit.value_or(kDefaultColorLimit), kMaxColorLimit);
    auto rows = db::nearest_colors(*db, colour.r, colour.g, colour.b, static_cast<std::int64_t>(n));
    if (!rows) return std::unexpected(rows.error());
    std::vector<ColorHit> out;
    out.reserve(rows->size());
    for (auto& row : *rows)
        out.push_back({std::move(row.path), row.r, row.g, row.b, std::round(row.dist * 100.0) / 100.0});
    return out;
}

Result<Rgb> dominant_color(const std::vector<std::uint8_t>& rgb, std::uint32_t width, std::uint32_t height) {
    auto pixel = resample({rgb, width, height, 3}, 1, 1, kTriangle);
    if (!pixel) return std::unexpected(pixel.error());
    return Rgb{(*pixel)[0], (*pixel)[1], (*pixel)[2]};
}

Result<Rgb> dominant_color_of_photo(const std::string& photo) {
    auto thumb = media::ensure_thumbnail_ready(photo, false);
    if (!thumb || thumb->empty()) return fail_text("缩略图不可用（原图缺失或无法解码）");
    return dominant_color_of_files(photo, *thumb);
}

Result<Rgb> dominant_color_of_files(const std::string& photo, const std::string& thumbnail) {
    std::ifstream in(thumbnail, std::ios::binary);
    if (!in) return fail_text("缩略图不可用（原图缺失或无法解码）");
    const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // The checkerboard is how the grid shows clear pixels, not a colour of the picture.
    if (media::jpeg_shows_checkerboard(bytes)) {
        auto own = media::PhotoFile(photo).decode_oriented(kOwnColourBound, media::AlphaRule::onto_white);
        if (!own) return fail("打开照片失败: {}", own.error().message);
        return dominant_color(own->pixels, own->width, own->height);
    }
    auto image = media::decode_rgb_by_format(bytes);
    if (!image) return fail("打开缩略图失败: {}", image.error().message);
    return dominant_color(image->pixels, image->width, image->height);
}

std::vector<std::string> away_source_folders() {
    std::vector<std::string> away;
    auto config = core::load_config();
    if (!config) return away;
    for (const auto& folder : config->image_dirs)
        if (!volume_reachable(folder, system_volume_rule())) away.push_back(folder);
    return away;
}

Result<BatchProgress> backfill_colors_batch(db::LibraryDatabase* db, std::optional<std::uint64_t> batch_size,
                                            FailedColours& failed, const ColourOf& colour_of,
                                            const AwayFolders& away_folders) {
    if (db == nullptr) return fail_text(std::string(kNoDatabase));
    const std::uint64_t n = std::clamp<std::uint64_t>(batch_size.value_or(kDefaultColorBatch), 1, kMaxBatch);
    auto colour_rows = db::count_photo_colors(*db);
    if (!colour_rows) return std::unexpected(colour_rows.error());
    auto progress = colour_progress().get(db, std::to_string(*colour_rows), colour_progress_now);
    if (!progress) return std::unexpected(progress.error());
    const std::uint64_t total = progress->total, done = progress->processed;
    if (total <= done) return BatchProgress{done, total, 0};
    // The photos of a folder that is away (an unplugged drive) are not tried one by one: their
    // thumbnails cannot be made, and the next batch looks at the folder again.
    const std::vector<std::string> away = away_folders ? away_folders() : std::vector<std::string>{};
    if (!away.empty())
        log::info(kLog, "[ColorSearch] backfill: 跳过不可达来源文件夹中的照片: {}", fmt::join(away, ", "));
    // The failed photos still have no row: read past them.
    auto paths = db::paths_without_color(*db, static_cast<std::int64_t>(n + failed.size()), 0, away);
    if (!paths) return std::unexpected(paths.error());
    std::erase_if(*paths, [&](const std::string& p) { return failed.contains(p); });
    if (paths->size() > n) paths->resize(n);
    if (paths->empty()) return BatchProgress{done, total, 0};
    log::info(kLog, "[ColorSearch] backfill: 处理 {} 张（剩余 {}）", paths->size(), total - done);

    std::vector<std::optional<db::PhotoColor>> computed(paths->size());
    log::FailureTally failures(kLog, "[ColorSearch] 计算主色失败");
    core::parallel_arena().execute([&] {
        tbb::parallel_for(std::size_t{0}, paths->size(), [&](std::size_t i) {
            const std::string& path = (*paths)[i];
            auto colour = colour_of(path);
            if (!colour) {
                failures.add(log::Level::warn, colour.error().message, path);
                failed.add(path);
                return;
            }
            computed[i] = db::PhotoColor{path, colour->r, colour->g, colour->b};
        });
    });
    failures.flush();
    std::vector<db::PhotoColor> colours;
    for (auto& c : computed)
        if (c) colours.push_back(std::move(*c));
    if (auto written = db::upsert_photo_colors(*db, colours); !written) return std::unexpected(written.error());

    auto after_count = db::count_library_photo_colors(*db);
    if (!after_count) return std::unexpected(after_count.error());
    const auto after = static_cast<std::uint64_t>(std::max<std::int64_t>(*after_count, 0));
    if (after > done) return BatchProgress{after, total, total > after ? total - after : 0};
    // A batch of failures only is passed over by the next one: go on while photos remain to try.
    if (colours.empty() && paths->size() < total - done) return BatchProgress{done, total, total - done};
    log::warn(kLog, "[ColorSearch] backfill 无净进展（processed {} -> {}），提前收尾", done, after);
    return BatchProgress{done, total, 0};
}

}  // namespace qm::service
