#include "media/embed_decode.hpp"

#include <sys/stat.h>

#include <chrono>
#include <latch>

#include <boost/asio/post.hpp>

#include "core/env_switches.hpp"
#include "core/log/logger.hpp"
#include "media/decode/checkerboard.hpp"
#include "media/decode/resampler.hpp"
#include "core/runtime.hpp"
#include "media/decode/image_decoder.hpp"
#include "core/photo_key.hpp"
#include "media/decode/photo_file.hpp"
#include "media/decode/photo_metadata.hpp"
#include "media/thumbnails/thumbnail_cache.hpp"

namespace qm::media {

namespace {

constexpr std::string_view kLog = "quillmere_lib::ml::embed_task";

}  // namespace

Result<DecodedPhoto> decode_for_embed(const fs::path& path, const std::optional<fs::path>& thumbnail) {
    DecodedPhoto out;
    out.file.path = path.string();
    out.file.image_id = core::photo_key(out.file.path);
    // One open of the photo serves its time, size, EXIF, fingerprint, stated size and pixels.
    PhotoFile photo(out.file.path);
    // A file that cannot be opened may still be stat-ed (a photo without read permission).
    out.file.mtime = photo.mtime() ? *photo.mtime() : file_mtime_seconds(out.file.path).value_or(0.0);

    // A thumbnail older than the photo shows the picture before the photo was saved over.
    std::optional<PhotoFile> thumb;
    if (thumbnail && !thumbnail->empty()) {
        thumb.emplace(thumbnail->string());
        struct stat photo_status {};
        const struct stat* photo_seen = photo.status();
        if (photo_seen == nullptr && ::stat(out.file.path.c_str(), &photo_status) == 0) photo_seen = &photo_status;
        if (!thumbnail_is_current(thumb->head(12).value_or(std::span<const std::uint8_t>{}), thumb->status(),
                                  photo_seen))
            thumb.reset();
        // A thumbnail that shows transparent pixels over the checkerboard is not the photo's
        // picture: the model reads the photo itself. The bytes are read for the decode anyway.
        else if (auto bytes = thumb->all(); bytes && jpeg_shows_checkerboard(*bytes))
            thumb.reset();
    }
    const bool has_thumb = thumb.has_value();
    if (!has_thumb) {
        // The whole file is read for the decode anyway: the fingerprint and EXIF come from it.
        if (auto bytes = photo.all(); !bytes)
            return fail("Failed to read {}: {}", out.file.path,
                        photo.open_error().empty() ? bytes.error().message : photo.open_error());
    }
    out.file.file_size = static_cast<std::int64_t>(photo.size().value_or(0));
    out.file.content_hash = photo.content_fingerprint();
    const ExifMeta meta = photo.exif_meta();
    out.file.timestamp = meta.timestamp.value_or(out.file.mtime);

    const auto started = std::chrono::steady_clock::now();
    Result<DecodedRgb> decoded = fail("not decoded");
    if (has_thumb) decoded = thumb->decode_oriented(kEmbedDecodeBound);
    if (!decoded) decoded = photo.decode_oriented(kEmbedDecodeBound);  // no thumbnail, or a broken one
    if (!decoded) {
        log::warn(kLog, "[Embed] Failed to decode {}: {}", out.file.path, decoded.error().message);
        return fail_text(out.file.path);
    }
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    if (ms >= 300)
        log::info(kLog, "[Embed] 慢解码 {}ms: {} ({}x{})", ms, out.file.path, decoded->width, decoded->height);

    const PixelView view{decoded->pixels, decoded->width, decoded->height, 3};
    if (auto ok = check_source(view); !ok) {
        log::warn(kLog, "[Embed] Failed to create source image {}: {}", out.file.path, ok.error().message);
        return fail_text(out.file.path);
    }
    auto resized = resample(view, kEmbedInputSide, kEmbedInputSide, kTriangle);
    if (!resized) {
        log::warn(kLog, "[Embed] Failed to resize {}: {}", out.file.path, resized.error().message);
        return fail_text(out.file.path);
    }
    out.pixels = std::move(*resized);
    out.meta = stored_metadata(meta, out.file.timestamp, [&]() -> std::optional<PixelSize> {
        if (auto size = photo.header_size()) return size;
        return PixelSize{decoded->width, decoded->height};
    });
    return out;
}

DecodedBatch decode_batch(const std::vector<std::string>& paths, bool with_thumbnails) {
    std::vector<std::optional<Result<DecodedPhoto>>> results(paths.size());
    auto one = [&](std::size_t i) {
        std::optional<fs::path> thumb;
        if (with_thumbnails) thumb = fs::path(thumbnail_layout().thumbnail_path_for(paths[i]));
        results[i] = decode_for_embed(paths[i], thumb);
    };
    // Never the data-parallel pool: its threads serve searches too, so they cannot be lowered,
    // and the decoding then took cores from the window's requests.
    auto& pool = core::embed_no_degrade() ? core::embed_decode_pool() : core::background_decode_pool();
    std::latch done(static_cast<std::ptrdiff_t>(paths.size()));
    for (std::size_t i = 0; i < paths.size(); ++i)
        boost::asio::post(pool, [&, i] {
            one(i);
            done.count_down();
        });
    done.wait();
    DecodedBatch batch;
    for (auto& r : results) {
        if (r && *r) batch.decoded.push_back(std::move(**r));
        else if (r) batch.failed.push_back(r->error().message);
    }
    return batch;
}

}  // namespace qm::media
