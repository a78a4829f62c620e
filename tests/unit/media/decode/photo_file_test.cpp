#include <gtest/gtest.h>

#include "common/indexing_fixture.hpp"
#include "media/embed_decode.hpp"
#include "media/decode/image_decoder.hpp"
#include "media/decode/photo_file.hpp"
#include "media/decode/photo_metadata.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qm::media;

// One open and one parse must answer what the separate file readers answer, photo by photo.
TEST(PhotoFile, AnswersWhatTheSeparateReadersAnswer) {
    it::TempDir dir;
    struct Case {
        std::string name;
        std::uint32_t w, h;
        std::map<std::string, std::string> exif;
        const char* why;
    };
    const std::vector<Case> cases = {
        {"camera.jpg", 1024, 768, {{"Exif.Image.Make", "SONY"}, {"Exif.Photo.DateTimeOriginal", "2022:07:08 09:10:11"}},
         "EXIF in the head"},
        {"turned.jpg", 1200, 800, {{"Exif.Image.Orientation", "6"}}, "orientation applied once"},
        {"plain.jpg", 1600, 1200, {}, "no Exif segment: nothing parsed"},
    };
    for (const auto& c : cases) {
        const auto p = dir.path / c.name;
        it::write_photo(p, c.w, c.h, c.exif);
        PhotoFile file(p.string());
        ASSERT_TRUE(file.open_error().empty()) << c.why;
        EXPECT_EQ(file.size(), fs::file_size(p)) << c.why;
        EXPECT_EQ(file.mtime(), file_mtime_seconds(p.string())) << c.why;
        const ExifMeta a = file.exif_meta(), b = read_exif_meta(p.string());
        EXPECT_EQ(a.timestamp, b.timestamp) << c.why;
        EXPECT_EQ(a.camera, b.camera) << c.why;
        EXPECT_EQ(file.exif().orientation, read_exif_orientation(p)) << c.why;
        EXPECT_EQ(file.exif().data == nullptr, c.exif.empty()) << c.why;
        EXPECT_EQ(file.content_fingerprint(), file_content_fingerprint(p, fs::file_size(p))) << c.why;
        EXPECT_EQ(file.header_size(), image_header_size(p)) << c.why;
        auto mine = file.decode_oriented(kEmbedDecodeBound);
        auto theirs = decode_file_oriented(p, kEmbedDecodeBound);
        ASSERT_TRUE(mine && theirs) << c.why;
        EXPECT_EQ(mine->width, theirs->width) << c.why;
        EXPECT_EQ(mine->height, theirs->height) << c.why;
        EXPECT_TRUE(mine->pixels == theirs->pixels) << c.why << ": the same loader on the same bytes";
    }
}

TEST(PhotoFile, BytesAndRangesComeFromTheOneReadAndEndAtTheFileEnd) {
    it::TempDir dir;
    const auto p = dir.path / "bytes.bin";
    std::string bytes(200'000, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
    it::write_file(p, bytes);
    PhotoFile file(p.string());
    const auto head = file.head(10);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->size(), 10u);
    EXPECT_EQ(file.range(199'990, 64).size(), 10u) << "a range past the end is cut there";
    EXPECT_EQ(file.range(300'000, 8).size(), 0u);
    auto all = file.all();
    ASSERT_TRUE(all);
    EXPECT_EQ(std::string(all->begin(), all->end()), bytes);
    EXPECT_EQ(file.head(1'000'000)->size(), bytes.size()) << "a head longer than the file is the file";
    const auto mid = file.range(1000, 5);
    EXPECT_EQ(std::string(mid.begin(), mid.end()), bytes.substr(1000, 5));
}

TEST(PhotoFile, AMissingOrBrokenFileAnswersErrorsAndNothingElse) {
    it::TempDir dir;
    PhotoFile missing((dir.path / "gone.jpg").string());
    EXPECT_FALSE(missing.open_error().empty());
    EXPECT_FALSE(missing.size());
    EXPECT_FALSE(missing.head(16));
    EXPECT_FALSE(missing.all());
    EXPECT_FALSE(missing.header_size());
    EXPECT_EQ(missing.exif().data, nullptr);
    EXPECT_FALSE(missing.decode_oriented(kEmbedDecodeBound));

    const auto zeros = dir.path / "zeros.jpg";
    it::write_file(zeros, std::string(60'000, '\0'));
    PhotoFile broken(zeros.string());
    EXPECT_FALSE(broken.decode_oriented(kEmbedDecodeBound)) << "an all-zero copy is refused by the guard";
    EXPECT_EQ(broken.exif().data, nullptr);
}

}  // namespace
