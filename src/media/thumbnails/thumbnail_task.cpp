// The one-photo side of thumbnail_task.hpp: the roads to a thumbnail, its files and the blur
// score; the batches, their counts and the blur-score sink are thumbnail_batches.cpp.
#include "media/thumbnails/thumbnail_task.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>

#include "core/log/logger.hpp"
#include "media/decode/blur.hpp"
#include "media/thumbnails/blurhash.hpp"
#include "media/thumbnails/blurhash_cache.hpp"
#include "media/decode/drive_io.hpp"
#include "media/decode/jpeg_encoder.hpp"
#include "media/decode/photo_file.hpp"

namespace qm::media {

namespace {

constexpr std::string_view kLog = "quillmere_lib::media::thumbnail_task";
constexpr std::uint32_t kBlurhashSide = 32;
std::atomic<std::uint64_t> g_temp_counter{0};


std::int64_t ms_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count();
}

std::string lower_ext(const std::string& path) {
    const auto slash = path.find_last_of('/');
    const auto dot = path.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash) || dot == slash + 1) return {};
    std::string ext = path.substr(dot + 1);
    for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext;
}

std::uint64_t file_size_or_zero(const std::filesystem::path& p) {
    std::error_code ec;
    const auto n = std::filesystem::file_size(p, ec);
    return ec ? 0 : n;
}

}  // namespace

Result<void> write_file_replacing(const std::filesystem::path& target, std::string_view bytes) {
    // Unique per process and call, in the target's folder so the rename stays on one file system.
    const auto temp = target.parent_path() /
                      fmt::format(".{}.tmp-{}-{}", target.filename().string(), ::getpid(), ++g_temp_counter);
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        if (!out) return fail("create failed: {}", std::strerror(errno));
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        out.flush();
        if (!out) {
            const std::string why = std::strerror(errno);
            std::error_code ec;
            std::filesystem::remove(temp, ec);
            return fail("write failed: {}", why);
        }
    }
    std::error_code ec;
    // Only a whole file takes the target's name: a reader never sees a part of one. The folder
    // can go meanwhile (the cache cleared under a running batch): that write fails, nothing stops.
    if (const auto written = std::filesystem::file_size(temp, ec); ec || written != bytes.size()) {
        const std::string why = ec ? ec.message() : fmt::format("{} of {} bytes on disk", written, bytes.size());
        std::error_code ignored;
        std::filesystem::remove(temp, ignored);
        return fail("write incomplete: {}", why);
    }
    std::filesystem::rename(temp, target, ec);
    if (ec) {
        std::error_code ignored;
        std::filesystem::remove(temp, ignored);
        return fail("rename failed: {}", ec.message());
    }
    return {};
}

Result<std::string> encode_blurhash_rgb(const DecodedRgb& image) {
    if (image.width == 0 || image.height == 0) return fail("invalid image size");
    auto size = fit_within(image.width, image.height, kBlurhashSide);
    if (!size) return std::unexpected(size.error());
    auto small = resize_rgb(image, size->width, size->height);
    if (!small) return std::unexpected(small.error());
    return blurhash_encode(small->pixels, small->width, small->height, 3, 3, 2);
}

void store_image_blurhash(const DecodedRgb& image, const std::string& image_path, BlurhashCache& cache) {
    if (image.pixels.size() < std::size_t{image.width} * image.height * 3) return;
    if (auto hash = encode_blurhash_rgb(image)) cache.insert(image_path, std::move(*hash));
}

Result<void> write_rgb_jpeg(const DecodedRgb& image, const std::filesystem::path& path, int quality) {
    const std::size_t expected = std::size_t{image.width} * image.height * 3;
    if (image.pixels.size() != expected)
        return fail("invalid RGB buffer length: got {}, expected {}", image.pixels.size(), expected);
    if (path.has_parent_path()) {
        std::error_code ec;
        std::filesystem::create_directories(path.parent_path(), ec);
        if (ec) return fail("create thumbnail dir failed: {}", ec.message());
    }
    auto jpeg = encode_jpeg(image, quality);
    if (!jpeg) return std::unexpected(jpeg.error());
    if (auto r = write_file_replacing(path, *jpeg); !r) return fail("create thumbnail failed: {}", r.error().message);
    return {};
}

namespace {

// `image` at `target` (the size rule applied to the photo's own size, which a shrunk decode may
// miss by a pixel); the image itself when it is that size already.
Result<DecodedRgb> at_size(DecodedRgb image, ImageSize target) {
    if (image.width == 0 || image.height == 0) return fail("invalid image size");
    const std::size_t expected = std::size_t{image.width} * image.height * 3;
    if (image.pixels.size() < expected)
        return fail("buffer too small: got {}, expected {}", image.pixels.size(), expected);
    if (target.width == image.width && target.height == image.height) return image;
    return resize_rgb(image, target.width, target.height);
}

Result<DecodedRgb> at_thumbnail_size(DecodedRgb image) {
    if (image.width == 0 || image.height == 0) return fail("invalid image size");
    auto target = fit_within(image.width, image.height, kThumbnailSide);
    if (!target) return std::unexpected(target.error());
    return at_size(std::move(image), *target);
}

Result<ThumbnailJpeg> encode_thumbnail(const DecodedRgb& small, const std::filesystem::path& thumb) {
    ThumbnailJpeg out;
    auto jpeg = encode_jpeg(small, kThumbnailQuality);
    if (!jpeg) return std::unexpected(jpeg.error());
    if (auto r = write_file_replacing(thumb, *jpeg); !r) return std::unexpected(r.error());
    out.size = file_size_or_zero(thumb);
    return out;
}

struct ThumbnailPixels {
    DecodedRgb image;      // at the thumbnail size
    ImageSize decoded;     // what the decode gave before the last resample
    const char* via = "";  // the road taken, for the log
    // The photo's blur score, from the decode itself; nothing on the road of the camera's own
    // thumbnail, which is no measure of the photo (and when the decode is too small to score).
    std::optional<double> blur_score;
};

enum class EmbeddedThumbnail { use, skip };

// The thumbnail made from a decode of `decoded` pixels, with the photo's score when it has one.
Result<ThumbnailPixels> made_from(Result<DecodedRgb> small, ImageSize decoded, const char* via,
                                  std::optional<double> blur_score = std::nullopt) {
    if (!small) return std::unexpected(small.error());
    return ThumbnailPixels{std::move(*small), decoded, via, blur_score};
}

// A decode of the photo before its last resample, scored at the blur scale.
std::optional<double> photo_score(const DecodedRgb& decoded) {
    auto score = blur_score_of_photo(decoded);
    return score ? std::optional<double>(*score) : std::nullopt;
}

// The photo decoded and shrunk to its thumbnail by the cheapest good road. `blurhashes` (null:
// none) takes the BlurHash of the decoded image where the road has one at hand.
Result<ThumbnailPixels> thumbnail_pixels(PhotoFile& file, const std::string& image_path, BlurhashCache* blurhashes,
                                         EmbeddedThumbnail embedded_rule = EmbeddedThumbnail::use) {
    const std::string ext = lower_ext(image_path);
    const bool jpeg_named = ext == "jpg" || ext == "jpeg" || ext == "jpe";
    if (jpeg_named && embedded_rule == EmbeddedThumbnail::use) {
        if (const auto& embedded = file.exif().embedded_thumbnail) {
            auto decoded = decode_rgb_by_format(embedded->bytes, AlphaRule::onto_white);
            if (!decoded) {
                log::debug(kLog, "[Thumbnail] EXIF thumbnail decode failed for \"{}\", falling back: {}", image_path,
                           decoded.error().message);
            } else {
                if (blurhashes != nullptr) store_image_blurhash(*decoded, image_path, *blurhashes);
                const ImageSize size{embedded->width, embedded->height};
                return made_from(at_thumbnail_size(std::move(*decoded)), size, "exif-thumb");
            }
        }
    }

    if (scaled_decode_supported(image_path)) {
        const auto head = file.head(12);
        const bool jpeg_bytes = head && sniff_image_format(*head) == "jpeg";
        auto bytes = file.all();
        if (!bytes) return std::unexpected(bytes.error());
        Result<DecodedRgb> decoded = fail("not decoded");
        std::optional<ImageSize> target;
        const auto orientation = file.exif().orientation.value_or(1);
        if (jpeg_bytes) {
            // The decoder scales while decoding (libjpeg's scaled IDCT) down to the smallest size
            // at least as large as the thumbnail; the rest is one resample to the size rule of
            // the photo's own (oriented) size.
            auto shrunk = decode_jpeg_at_least(*bytes, kThumbnailSide, AlphaRule::onto_white);
            if (shrunk) {
                ImageSize frame = shrunk->frame;
                if (orientation >= 2 && orientation <= 8) {
                    apply_exif_orientation(orientation, shrunk->image);
                    if (orientation >= 5) std::swap(frame.width, frame.height);
                }
                if (auto rule = fit_within(frame.width, frame.height, kThumbnailSide)) target = *rule;
                decoded = std::move(shrunk->image);
            } else {
                decoded = std::unexpected(shrunk.error());
            }
        } else {
            decoded = scaled_decode_bytes(*bytes, kThumbnailSide, AlphaRule::onto_white);
            if (decoded && orientation >= 2 && orientation <= 8) apply_exif_orientation(orientation, *decoded);
        }
        if (!decoded) {
            // The pixel cap is a verdict, not a reason to try the whole file.
            if (decoded.error().code == ErrorCode::invalid_argument) return std::unexpected(decoded.error());
            log::debug(kLog, "[Thumbnail] WIC scaled decode unavailable for \"{}\", falling back to full decode: {}",
                       image_path, decoded.error().message);
        } else {
            if (blurhashes != nullptr) store_image_blurhash(*decoded, image_path, *blurhashes);
            const ImageSize size{decoded->width, decoded->height};
            const auto blur = photo_score(*decoded);
            return made_from(target ? at_size(std::move(*decoded), *target) : at_thumbnail_size(std::move(*decoded)),
                             size, "wic-scaled", blur);
        }
    }

    auto bytes = file.all();
    if (!bytes) return std::unexpected(bytes.error());
    auto decoded = decode_image_bytes(*bytes, image_path, AlphaRule::onto_white);
    if (!decoded) return std::unexpected(decoded.error());
    const ImageSize size{decoded->width, decoded->height};
    const auto blur = photo_score(*decoded);
    auto small = at_thumbnail_size(std::move(*decoded));
    if (small && blurhashes != nullptr) {
        if (auto hash = encode_blurhash_rgb(*small)) blurhashes->insert(image_path, std::move(*hash));
    }
    return made_from(std::move(small), size, "full-decode", blur);
}

// The photo's blur score by the one road both measurers take: the thumbnail road's own decode
// of the photo, never the camera's embedded thumbnail.
Result<double> scaled_photo_blur_score(PhotoFile& file, const std::string& image_path) {
    auto pixels = thumbnail_pixels(file, image_path, nullptr, EmbeddedThumbnail::skip);
    if (!pixels) return std::unexpected(pixels.error());
    if (!pixels->blur_score)
        return fail("图片太小，无法评分: {}x{}", pixels->decoded.width, pixels->decoded.height);
    return *pixels->blur_score;
}

}  // namespace

Result<ThumbnailOutput> run_thumbnail_task(const std::string& image_path, const std::string& thumb_path,
                                           bool want_blurhash, std::optional<std::uint64_t> source_size,
                                           BlurhashCache& cache) {
    const auto start = std::chrono::steady_clock::now();
    DrivePermit permit = acquire_drive_io_permit(image_path);
    // One open serves every road: the size, the guard's look at the head, a JPEG's EXIF
    // (orientation and embedded thumbnail, one parse) and the bytes of the shrunk or full decode.
    PhotoFile file(image_path);
    ThumbnailOutput out;
    const std::uint64_t on_disk = file.size().value_or(0);
    out.source_size = source_size ? *source_size : on_disk;
    if (auto guard = decode_guard_check(on_disk, file.head(64).value_or(std::span<const std::uint8_t>{}), image_path);
        !guard)
        return std::unexpected(guard.error());
    log::debug(kLog, "[Thumbnail] start path=\"{}\" size={}KB blurhash={}", image_path, out.source_size / 1024,
               want_blurhash);
    auto pixels = thumbnail_pixels(file, image_path, want_blurhash ? &cache : nullptr);
    if (!pixels) return std::unexpected(pixels.error());
    auto made = encode_thumbnail(pixels->image, thumb_path);
    if (!made) return std::unexpected(made.error());
    log::debug(kLog, "[Thumbnail] done path=\"{}\" thumb=\"{}\" decoded={}x{} output={}KB elapsed={}ms via={}", image_path,
               thumb_path, pixels->decoded.width, pixels->decoded.height, made->size / 1024, ms_since(start), pixels->via);
    out.blur_score = pixels->blur_score;
    // The camera's thumbnail made this one; the score still comes from the photo (the bytes are
    // read already, and the shrunk decode is cheap).
    if (!out.blur_score && pixels->via == std::string_view("exif-thumb")) {
        if (auto score = scaled_photo_blur_score(file, image_path)) out.blur_score = *score;
    }
    out.thumbnail_size = made->size;
    return out;
}

Result<double> photo_blur_score(const std::string& image_path) {
    DrivePermit permit = acquire_drive_io_permit(image_path);
    PhotoFile file(image_path);
    if (auto guard = decode_guard_check(file.size().value_or(0), file.head(64).value_or(std::span<const std::uint8_t>{}),
                                        image_path);
        !guard)
        return std::unexpected(guard.error());
    return scaled_photo_blur_score(file, image_path);
}

}  // namespace qm::media
