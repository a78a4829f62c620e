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

#include "common/noisy_picture.hpp"
#include "common/temp_dir.hpp"
#include "media/decode/image_decoder.hpp"
#include "media/decode/jpeg_encoder.hpp"

namespace it {

namespace fs = std::filesystem;

struct TempDir : qm_test::TempDir {
    TempDir() : qm_test::TempDir("qm-indexing") {}
};

inline qm::media::DecodedRgb picture(std::uint32_t w, std::uint32_t h, unsigned seed = 1) {
    return qm_test::noisy_picture(w, h, seed, 20);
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
