// Small photo files made in the test: noisy RGB pictures as JPEG/PNG, with EXIF orientation or
// an embedded EXIF thumbnail written through exiv2.
#pragma once

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <exiv2/exiv2.hpp>
#include <gtest/gtest.h>
#include <vips/vips.h>

#include "common/noisy_picture.hpp"
#include "common/temp_dir.hpp"
#include "media/image_decoder.hpp"
#include "media/jpeg_encoder.hpp"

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
