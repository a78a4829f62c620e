// Small photo files made in the test: noisy RGB pictures as JPEG/PNG, with EXIF orientation or
// an embedded EXIF thumbnail written through exiv2.
#pragma once

#include <stdlib.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <ostream>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <exiv2/exiv2.hpp>
#include <gtest/gtest.h>
#include <vips/vips.h>

#include "common/noisy_picture.hpp"
#include "common/temp_dir.hpp"
#include "media/decode/image_decoder_internal.hpp"
#include "media/decode/jpeg_encoder.hpp"

namespace qm::media {
// Sizes in failure messages as "400x224", not as bytes.
inline void PrintTo(const ImageSize& s, std::ostream* os) { *os << s.width << "x" << s.height; }
}  // namespace qm::media

namespace mt {

namespace fs = std::filesystem;

struct TempDir : qm_test::TempDir {
    TempDir() : qm_test::TempDir("qm-media") {}
};

inline qm::media::DecodedRgb picture(std::uint32_t w, std::uint32_t h, unsigned seed = 1) {
    return qm_test::noisy_picture(w, h, seed, 12);
}

inline std::string jpeg_bytes(const qm::media::DecodedRgb& img, int q = 90) {
    auto j = qm::media::encode_jpeg(img, q);
    EXPECT_TRUE(j) << (j ? "" : j.error().message);
    return j ? *j : std::string();
}

inline void write(const fs::path& p, std::string_view bytes) {
    std::ofstream(p, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void write_png(const fs::path& p, const qm::media::DecodedRgb& img) {
    qm::media::init_image_codecs();
    VipsImage* im = vips_image_new_from_memory(img.pixels.data(), img.pixels.size(), static_cast<int>(img.width),
                                               static_cast<int>(img.height), 3, VIPS_FORMAT_UCHAR);
    ASSERT_NE(im, nullptr);
    ASSERT_EQ(vips_pngsave(im, p.c_str(), nullptr), 0) << vips_error_buffer();
    g_object_unref(im);
}

// An RGBA picture whose transparent pixels hold noise: an opaque centre (the noisy picture)
// inside a fully transparent border of `border` pixels whose colours are random (what the
// photo's editor happened to leave under alpha 0).
struct RgbaPicture {
    std::vector<std::uint8_t> pixels;  // R,G,B,A a pixel
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

inline RgbaPicture noise_under_alpha(std::uint32_t w, std::uint32_t h, std::uint32_t border, unsigned seed = 5) {
    const auto centre = picture(w, h, seed);
    RgbaPicture out{std::vector<std::uint8_t>(std::size_t{w} * h * 4), w, h};
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> any(0, 255);
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            auto* q = &out.pixels[(std::size_t{y} * w + x) * 4];
            const bool inside = x >= border && y >= border && x + border < w && y + border < h;
            for (int c = 0; c < 3; ++c)
                q[c] = inside ? centre.pixels[(std::size_t{y} * w + x) * 3 + c] : static_cast<std::uint8_t>(any(rng));
            q[3] = inside ? 255 : 0;
        }
    return out;
}

// The same picture as a person should see it: composited onto white, opaque RGB.
inline qm::media::DecodedRgb onto_white(const RgbaPicture& img) {
    qm::media::DecodedRgb out{std::vector<std::uint8_t>(std::size_t{img.width} * img.height * 3), img.width,
                              img.height};
    for (std::size_t i = 0; i < std::size_t{img.width} * img.height; ++i)
        for (int c = 0; c < 3; ++c) {
            const int a = img.pixels[i * 4 + 3];
            out.pixels[i * 3 + c] = static_cast<std::uint8_t>((img.pixels[i * 4 + c] * a + 255 * (255 - a) + 127) / 255);
        }
    return out;
}

// Saves 8-bit pixels of `bands` bands with a libvips saver: "png", "webp" (lossless) or "heif"
// (lossless). False when the saver is not available here (HEIF needs an encoder plug-in).
inline bool save_bands(const fs::path& p, const std::vector<std::uint8_t>& pixels, std::uint32_t w, std::uint32_t h,
                       int bands, std::string_view saver) {
    qm::media::init_image_codecs();
    VipsImage* im = vips_image_new_from_memory(pixels.data(), pixels.size(), static_cast<int>(w), static_cast<int>(h),
                                               bands, VIPS_FORMAT_UCHAR);
    if (im == nullptr) return false;
    int failed = 1;
    if (saver == "png") failed = vips_pngsave(im, p.c_str(), nullptr);
    else if (saver == "webp") failed = vips_webpsave(im, p.c_str(), "lossless", TRUE, nullptr);
    else if (saver == "heif") failed = vips_heifsave(im, p.c_str(), "lossless", TRUE, nullptr);
    g_object_unref(im);
    if (failed != 0) vips_error_clear();
    return failed == 0;
}

inline bool write_rgba(const fs::path& p, const RgbaPicture& img, std::string_view saver) {
    return save_bands(p, img.pixels, img.width, img.height, 4, saver);
}

// The average colour a BlurHash carries (its DC term, characters 2 to 5 in base 83).
inline std::array<int, 3> blurhash_average(const std::string& hash) {
    static constexpr std::string_view kDigits =
        "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz#$%*+,-.:;=?@[]^_{|}~";
    int v = 0;
    for (std::size_t i = 2; i < 6 && i < hash.size(); ++i) v = v * 83 + static_cast<int>(kDigits.find(hash[i]));
    return {(v >> 16) & 255, (v >> 8) & 255, v & 255};
}

// Adds EXIF to a JPEG file: an orientation tag and/or an embedded thumbnail.
inline void add_exif(const fs::path& p, int orientation, const std::string& thumbnail_jpeg = {}) {
    auto image = Exiv2::ImageFactory::open(p.string());
    image->readMetadata();
    Exiv2::ExifData& exif = image->exifData();
    if (orientation > 0) exif["Exif.Image.Orientation"] = static_cast<std::uint16_t>(orientation);
    if (!thumbnail_jpeg.empty()) {
        Exiv2::ExifThumb thumb(exif);
        thumb.setJpegThumbnail(reinterpret_cast<const Exiv2::byte*>(thumbnail_jpeg.data()),
                               static_cast<long>(thumbnail_jpeg.size()));
    }
    image->writeMetadata();
}

inline qm::media::ImageSize jpeg_size(const fs::path& p) {
    const std::string b = read(p);
    auto s = qm::media::jpeg_frame_size(std::span(reinterpret_cast<const std::uint8_t*>(b.data()), b.size()));
    return s ? *s : qm::media::ImageSize{};
}

inline std::span<const std::uint8_t> bytes_of(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace mt
