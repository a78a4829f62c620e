// Generated photo folders for the indexing tests: noisy JPEGs well over the 50 KiB minimum,
// optionally with EXIF fields written through exiv2.
#pragma once

#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>

#include <exiv2/exiv2.hpp>
#include <gtest/gtest.h>

#include "media/image_decoder.hpp"

namespace it {

namespace fs = std::filesystem;

struct TempDir {
    fs::path path;
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "qm-indexing-XXXXXX").string();
        path = ::mkdtemp(tmpl.data());
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

inline qm::media::DecodedRgb picture(std::uint32_t w, std::uint32_t h, unsigned seed = 1) {
    qm::media::DecodedRgb img;
    img.width = w;
    img.height = h;
    img.pixels.resize(std::size_t{w} * h * 3);
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> noise(-20, 20);
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            auto* p = &img.pixels[(std::size_t{y} * w + x) * 3];
            const int base = static_cast<int>(40 + 180 * x / std::max(1u, w - 1));
            p[0] = static_cast<std::uint8_t>(std::clamp(base + noise(rng) + (y < h / 4 ? 60 : 0), 0, 255));
            p[1] = static_cast<std::uint8_t>(std::clamp(base + noise(rng), 0, 255));
            p[2] = static_cast<std::uint8_t>(std::clamp(255 - base + noise(rng), 0, 255));
        }
    return img;
}

inline void write_file(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

inline void write_sized(const fs::path& p, std::size_t size) { write_file(p, std::string(size, 'x')); }

// A JPEG photo of w × h; each EXIF entry "Exif.Group.Tag" = value is written with exiv2's
// default type for that tag (Rational values as "31/1 30/1 36/1").
inline void write_photo(const fs::path& p, std::uint32_t w = 1024, std::uint32_t h = 768,
                        const std::map<std::string, std::string>& exif = {}, unsigned seed = 1) {
    auto jpeg = qm::media::encode_jpeg(picture(w, h, seed), 92);
    ASSERT_TRUE(jpeg);
    write_file(p, *jpeg);
    if (exif.empty()) return;
    auto image = Exiv2::ImageFactory::open(p.string());
    image->readMetadata();
    Exiv2::ExifData data;
    for (const auto& [key, value] : exif) data[key] = value;
    image->setExifData(data);
    image->writeMetadata();
}

}  // namespace it
