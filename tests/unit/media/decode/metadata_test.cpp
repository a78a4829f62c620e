/*
 * Checks how a photo's date, position, camera, lens and size are worked out, from single EXIF tags
 * up to whole JPEG and HEIF files. Tag tests fill an Exiv2::ExifData in memory and hand it to
 * exif_datetime; file tests first get that data from read_exif, which answers null when there is
 * none to read. The resulting ExifMeta then feeds stored_metadata, or is compared with what the
 * embed decode reports. Expected dates mostly go through the same local-time parser as the
 * product, so they hold in any time zone; the last test uses fixed epoch seconds and needs its
 * zone set from outside.
 */
#include <cstdlib>
#include <fstream>

#include <exiv2/exiv2.hpp>
#include <gtest/gtest.h>

#include "common/indexing_fixture.hpp"
#include "media/embed_decode.hpp"
#include "media/decode/image_decoder_internal.hpp"
#include "media/decode/photo_metadata.hpp"

namespace {

namespace fs = std::filesystem;

using namespace qm::media;

// Assigning text lets exiv2 parse it by the tag's own type, so "31/1 30/1 36/1" becomes three
// rationals. The default path names no date and no existing file, so a timestamp can come only
// from the tags.
ExifMeta meta_of(const std::map<std::string, std::string>& fields, std::string_view path = "/x/holiday.jpg") {
    Exiv2::ExifData data;
    for (const auto& [key, value] : fields) data[key] = value;
    return exif_datetime(&data, path);
}

// A text that does not parse fails the test without stopping it, since a fatal assert cannot be
// used in a function that returns a value; -1 then stands in for the date.
double local(std::string_view text) {
    auto t = parse_local_datetime(text);
    EXPECT_TRUE(t) << text;
    return t ? static_cast<double>(*t) : -1;
}

TEST(PhotoMetadata, ExifDateChoiceAndFallThrough) {
    EXPECT_EQ(meta_of({{"Exif.Photo.DateTimeOriginal", "2023:05:01 12:34:56"}}).timestamp,
              local("2023-05-01 12:34:56"));
    // Dashes in the date part are accepted as well as the colons EXIF prescribes.
    EXPECT_EQ(meta_of({{"Exif.Photo.DateTimeOriginal", "2023-05-01 12:34:56"}}).timestamp,
              local("2023-05-01 12:34:56"));
    EXPECT_EQ(meta_of({{"Exif.Image.DateTime", "2021:01:02 03:04:05"}}).timestamp, local("2021-01-02 03:04:05"));
    // The first present tag decides alone: an invalid original is not replaced by the digitized date.
    const auto zero = meta_of({{"Exif.Photo.DateTimeOriginal", "0000:00:00 00:00:00"},
                               {"Exif.Photo.DateTimeDigitized", "2020:01:01 00:00:00"}},
                              "/x/IMG_20190304_050607.jpg");
    // The date comes from the file name, which is asked once the chosen tag proves invalid.
    EXPECT_EQ(zero.timestamp, local("2019-03-04 05:06:07"));
}

TEST(PhotoMetadata, DatesFromFileNames) {
    struct Case {
        const char* path;
        std::optional<double> expected;
    } cases[] = {
        {"/p/IMG_20230501_123456.jpg", local("2023-05-01 12:34:56")},
        {"/p/20230501123456.png", local("2023-05-01 12:34:56")},
        {"/p/2023-05-01_12-34-56.jpg", local("2023-05-01 12:34:56")},
        {"/p/1700000000123.jpg", 1'700'000'000.0},
        {"/p/IMG_20231301_123456.jpg", std::nullopt},  // month 13; no mtime for a missing file
        {"/p/holiday.jpg", std::nullopt},
    };
    // Thirteen digits are read as milliseconds and the rest is dropped: 1700000000123 gives
    // 1700000000. Month 13 gives no date instead of rolling over into January 2024.
    for (const auto& c : cases) EXPECT_EQ(datetime_from_filename(c.path, false, 0), c.expected) << c.path;
    // With the flag set, the number passed in wins over the date in the name.
    EXPECT_EQ(datetime_from_filename("/p/IMG_20230501_123456.jpg", true, 42.0), 42.0);

    it::TempDir dir;
    const auto file = dir.path / "holiday.jpg";
    it::write_sized(file, 10);
    const auto mtime = datetime_from_filename(file.string(), false, 0);
    ASSERT_TRUE(mtime);
    // The name holds no date but the file exists, so its modification time answers; two minutes
    // leave room for a slow run.
    EXPECT_NEAR(*mtime, static_cast<double>(std::time(nullptr)), 120);
}

TEST(PhotoMetadata, GpsPositions) {
    struct Case {
        const char* lat;
        const char* lat_ref;
        const char* lon;
        const char* lon_ref;
        const char* expected;
    } cases[] = {
        {"31/1 30/1 36/1", "N", "121/1 28/1 2640/100", "E", "31.51,121.474"},
        {"31/1 30/1 36/1", "S", "121/1 28/1 2640/100", "W", "-31.51,-121.474"},
        {"31/1 30/1 36/0", "N", "121/1 28/1 2640/100", "E", ""},  // zero denominator: no position
        {"31/1 30/1 36/1", "N", "121/0 0/1 0/1", "E", ""},
        {"31/1 30/1", "N", "121/1 28/1 2640/100", "E", ""},  // fewer than three components
    };
    // Degrees, minutes and seconds add up as 31 + 30/60 + 36/3600 = 31.51 and 121 + 28/60 +
    // 26.4/3600 = 121.474. S and W turn the sign.
    for (const auto& c : cases) {
        const auto m = meta_of({{"Exif.GPSInfo.GPSLatitude", c.lat},
                                {"Exif.GPSInfo.GPSLatitudeRef", c.lat_ref},
                                {"Exif.GPSInfo.GPSLongitude", c.lon},
                                {"Exif.GPSInfo.GPSLongitudeRef", c.lon_ref}});
        EXPECT_EQ(m.gps, c.expected) << c.lat << " " << c.lon;
    }
    // Without its reference the longitude could be east or west, so the whole position is dropped,
    // the valid latitude with it.
    const auto no_ref = meta_of({{"Exif.GPSInfo.GPSLatitude", "31/1 30/1 36/1"},
                                 {"Exif.GPSInfo.GPSLatitudeRef", "N"},
                                 {"Exif.GPSInfo.GPSLongitude", "121/1 28/1 2640/100"}});
    EXPECT_EQ(no_ref.gps, "");
    EXPECT_EQ(no_ref.location, "");
}

TEST(PhotoMetadata, CameraLensAndDimensions) {
    struct Case {
        const char* make;
        const char* model;
        const char* camera;
    } cases[] = {{"Canon", "Canon EOS R5", "Canon EOS R5"},
                 {"SONY", "ILCE-7M3", "SONY ILCE-7M3"},
                 {"samsung", "Samsung SM-G9910", "samsung Samsung SM-G9910"},
                 {"  Nikon ", "", "Nikon"},
                 {"", "X100V", "X100V"}};
    // The make is left out when the model already begins with it, compared case by case: "Canon"
    // is not repeated, while "samsung" before "Samsung SM-G9910" stays. Blanks around the make are
    // trimmed.
    for (const auto& c : cases) {
        std::map<std::string, std::string> f;
        // An empty string in the table means the tag is absent, not present with empty text.
        if (*c.make) f["Exif.Image.Make"] = c.make;
        if (*c.model) f["Exif.Image.Model"] = c.model;
        EXPECT_EQ(meta_of(f).camera, c.camera) << c.make << "/" << c.model;
    }
    // The lens model is used alone when present; the make only fills in for it.
    EXPECT_EQ(meta_of({{"Exif.Photo.LensModel", "RF24-70mm"}, {"Exif.Photo.LensMake", "Canon"}}).lens, "RF24-70mm");
    EXPECT_EQ(meta_of({{"Exif.Photo.LensMake", "Canon"}}).lens, "Canon");

    Exiv2::ExifData data;
    // The two sides use different tags and integer widths on purpose: 32 bits for the width, 16
    // bits for the height from the fallback tag.
    data["Exif.Photo.PixelXDimension"] = std::uint32_t{4000};
    data["Exif.Image.ImageLength"] = std::uint16_t{3000};
    const auto m = exif_datetime(&data, "/x/a.jpg");
    EXPECT_EQ(m.width, 4000u);
    EXPECT_EQ(m.height, 3000u);
}

// Many camera files state 0 × 0; a side of 0 is no statement, so the next tag and
// then the photo's own size count.
TEST(PhotoMetadata, ASideStatedAsZeroIsNoSize) {
    Exiv2::ExifData zero;
    zero["Exif.Photo.PixelXDimension"] = std::uint32_t{0};
    zero["Exif.Photo.PixelYDimension"] = std::uint32_t{0};
    const auto m = exif_datetime(&zero, "/x/a.jpg");
    EXPECT_FALSE(m.width);
    EXPECT_FALSE(m.height);
    // The callback supplies the photo's own size, used here because neither side was stated.
    const auto stored = stored_metadata(m, 0, [] { return std::optional<PixelSize>(PixelSize{1024, 768}); });
    EXPECT_EQ(stored.width, 1024);
    EXPECT_EQ(stored.height, 768);

    // Each side falls back on its own: the width skips the 0 and takes 4000 from ImageWidth, while
    // the height keeps 3000 from its first tag.
    Exiv2::ExifData fallback;
    fallback["Exif.Photo.PixelXDimension"] = std::uint32_t{0};
    fallback["Exif.Image.ImageWidth"] = std::uint32_t{4000};
    fallback["Exif.Photo.PixelYDimension"] = std::uint32_t{3000};
    const auto f = exif_datetime(&fallback, "/x/a.jpg");
    EXPECT_EQ(f.width, 4000u);
    EXPECT_EQ(f.height, 3000u);
}

// Texts that are not UTF-8 give no text, overlong forms, surrogates and code points past
// U+10FFFF among them: they would be stored and shown as replacement characters.
TEST(PhotoMetadata, CameraTextsThatAreNotUtf8AreNoText) {
    struct Case {
        std::string make;
        std::string camera;
        const char* why;
    } cases[] = {
        {"Nikon", "Nikon", "ASCII"},
        {"\xE5\xB0\xBC\xE5\xBA\xB7", "\xE5\xB0\xBC\xE5\xBA\xB7", "CJK"},
        {"Nikon\xFF", "", "a byte that never starts a sequence"},
        {"Nikon\xC3", "", "a sequence cut short"},
        {"Nikon\xC0\xAF", "", "overlong two-byte slash"},
        {"Nikon\xE0\x80\xAF", "", "overlong three-byte slash"},
        {"Nikon\xED\xA0\x80", "", "a UTF-16 surrogate"},
        {"Nikon\xF4\x90\x80\x80", "", "past U+10FFFF"},
        {"Nikon\xF5\x80\x80\x80", "", "lead byte F5"},
    };
    // One bad sequence discards the whole text; the readable "Nikon" before it is not kept.
    for (const auto& c : cases) EXPECT_EQ(meta_of({{"Exif.Image.Make", c.make}}).camera, c.camera) << c.why;
}

// An EXIF date however far ahead has its text or none, never another date's.
TEST(PhotoMetadata, DateTextOfFarFutureDates) {
    // A signed 64-bit count of nanoseconds since 1970 ends on 2262-04-11, so these dates lie
    // around or beyond the point where such a clock would wrap to another date.
    for (const char* text : {"2262-04-12 00:00:00", "2300-01-01 00:00:00", "9999-12-31 23:59:59"}) {
        const double t = local(text);
        const auto rendered = datetime_text_from_timestamp(t);
        // The message may dereference rendered because it is built only on failure, and the check
        // can fail only when there is a text.
        EXPECT_TRUE(!rendered || *rendered == text) << text << " came out as " << *rendered;
    }
    // Half a day or more inside that limit in any time zone, so here a text is required.
    EXPECT_EQ(datetime_text_from_timestamp(local("2262-04-10 12:00:00")), "2262-04-10 12:00:00");
}

TEST(PhotoMetadata, DateTextAndShortestDecimals) {
    EXPECT_EQ(datetime_text_from_timestamp(0), std::nullopt);
    EXPECT_EQ(datetime_text_from_timestamp(-5), std::nullopt);
    // Fractions of a second are cut off, not rounded up to :57.
    EXPECT_EQ(datetime_text_from_timestamp(local("2023-05-01 12:34:56") + 0.9), "2023-05-01 12:34:56");
    EXPECT_EQ(shortest_decimal(31.51), "31.51");
    EXPECT_EQ(shortest_decimal(121.0), "121");
    // 2023 is no leap year, so 29 February is refused instead of becoming 1 March. The next line
    // shows that the whole text must match: one trailing blank is too much.
    EXPECT_EQ(parse_local_datetime("2023-02-29 00:00:00"), std::nullopt);
    EXPECT_EQ(parse_local_datetime("2023-05-01 12:34:56 "), std::nullopt);
}

TEST(PhotoMetadata, ReadsExifFromPhotoBytesAndRefusesGarbage) {
    it::TempDir dir;
    const auto p = dir.path / "a.jpg";
    it::write_photo(p, 640, 480, {{"Exif.Image.Make", "Canon"}, {"Exif.Image.Model", "Canon EOS R5"}});
    std::ifstream in(p, std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto exif = read_exif(bytes);
    ASSERT_TRUE(exif);
    EXPECT_EQ(exif_datetime(exif.get(), p.string()).camera, "Canon EOS R5");
    const std::vector<std::uint8_t> garbage(1000, 0x42);
    EXPECT_EQ(read_exif(garbage), nullptr);
    // A photo cut off after 200 bytes gives null, not a partly filled result.
    EXPECT_EQ(read_exif(std::span(bytes).first(200)), nullptr);
}

// HEIF keeps its EXIF in an item of the meta box (an iPhone's photos among them): the date,
// camera and position come from there. Truncated copies read no EXIF and never crash.
TEST(PhotoMetadata, HeifPhotosHaveTheirExif) {
    it::TempDir dir;
    const auto jpeg = dir.path / "src.jpg";
    it::write_photo(jpeg, 64, 48,
                    {{"Exif.Image.Make", "Apple"},
                     {"Exif.Image.Model", "iPhone 13"},
                     {"Exif.Photo.DateTimeOriginal", "2022:07:08 09:10:11"}});
    const auto heic = dir.path / "IMG_0001.HEIC";
    const std::string cmd = "heif-enc -o '" + heic.string() + "' '" + jpeg.string() + "' >/dev/null 2>&1";
    // A missing heif-enc also ends in a non-zero status, so the test is skipped where the tool is
    // not installed.
    if (std::system(cmd.c_str()) != 0) GTEST_SKIP() << "heif-enc could not encode";
    std::ifstream in(heic, std::ios::binary);
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

    const auto exif = read_exif(bytes);
    ASSERT_TRUE(exif);
    const auto meta = exif_datetime(exif.get(), heic.string());
    EXPECT_EQ(meta.camera, "Apple iPhone 13");
    EXPECT_EQ(meta.timestamp, local("2022-07-08 09:10:11"));
    // The same file goes through the path reader and the embed decode too, so all three roads must
    // agree on the camera.
    EXPECT_EQ(read_exif_meta(heic.string()).camera, "Apple iPhone 13");
    const auto decoded = decode_for_embed(heic);
    ASSERT_TRUE(decoded) << decoded.error().message;
    EXPECT_EQ(decoded->meta.camera, "Apple iPhone 13");
    EXPECT_EQ(decoded->file.timestamp, local("2022-07-08 09:10:11"));

    // Prefixes of 0, 5, 10 and so on bytes end inside boxes at many places. The results are
    // ignored, as only returning without a crash counts.
    for (std::size_t n = 0; n < bytes.size(); n += 5) (void)read_exif(std::span(bytes).first(n));
    std::vector<std::uint8_t> scrambled = bytes;
    // Inverting every third of the first 600 bytes damages sizes and types near the start while
    // the file keeps its length.
    for (std::size_t i = 0; i < scrambled.size() && i < 600; i += 3) scrambled[i] = static_cast<std::uint8_t>(~scrambled[i]);
    (void)read_exif(scrambled);
}

// A HEIF whose item locations are all of zero width, each claiming the most extents: nothing
// to read, and no reason to count through them.
TEST(PhotoMetadata, HeifItemLocationsOfNoWidthReadNoExif) {
    // Writes v big-endian in the given number of bytes: be(258, 2) gives 01 02.
    auto be = [](std::uint64_t v, int bytes) {
        std::string out;
        for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
        return out;
    };
    // A box's size field counts its own 8 bytes of size and type, so an empty body gives 8.
    auto box = [&](std::string_view type, const std::string& body) { return be(8 + body.size(), 4) + std::string(type) + body; };
    // The version sits in the top byte before three bytes of flags, hence 2 << 24. This entry
    // declares item 1 to be of type Exif.
    const std::string infe = box("infe", be(2 << 24, 4) + be(1, 2) + be(0, 2) + "Exif");
    const std::string iinf = box("iinf", be(0, 4) + be(1, 2) + infe);
    // Enough that counting through every claimed extent would outlast any test's time limit.
    constexpr int kItems = 1'000'000;
    // Ten bytes: item id 2, construction method, data reference and 65,535 extents. With all
    // widths 0 the extents take no bytes, so the next item follows directly.
    std::string items = be(2, 4) + be(0, 2) + be(0, 2) + be(0xFFFF, 2);  // never the Exif item
    const std::size_t item_bytes = items.size();
    while (items.size() < kItems * item_bytes) items += items;
    // Doubling ends at 1,048,576 items; the excess is cut so that the data matches the count in
    // the header. Together they claim about 65.5 billion extents.
    items.resize(kItems * item_bytes);
    // The two zero bytes after the version hold the four-bit widths of offset, length, base offset
    // and index; version 2 gives the item count four bytes.
    const std::string iloc = box("iloc", be(2 << 24, 4) + be(0, 2) + be(kItems, 4) + items);
    const std::string file = box("ftyp", "heic" + be(0, 4) + "mif1heic") + box("meta", be(0, 4) + iinf + iloc);
    const std::vector<std::uint8_t> bytes(file.begin(), file.end());
    EXPECT_EQ(read_exif(bytes), nullptr);
}

// Damaged HEIF files whose first box claims gigabytes: read at once as no EXIF (the QuickTime
// reader counted through the claimed size, for minutes or gigabytes).
TEST(PhotoMetadata, HeifBoxesClaimingMoreThanTheFileHoldsReadNoExifAtOnce) {
    // Two digits make one byte, "ff" giving 255; a last odd digit would be dropped.
    auto from_hex = [](std::string_view hex) {
        std::vector<std::uint8_t> out;
        for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
            out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
        return out;
    };
    const char* const cases[] = {
        "fffffff06674797068656963000000006d69662d302e30686569636d696166000001aa6d657461000000000000002168646c72000000"
        "000000000070696374000000000000000000000000000000000e7069746d0000000000020000001069646174000000000020002000"
        "000038696c6f630100000044400002000100000000",
        "4d4d001c6674797068656963000000006d586631686569636d696166000001aa6d657461000000000000002168646c72000000000000"
        "000a7069637400000000000000000000000000494844527069745c75642d393232333337323033363835343737353830386d000000"
        "00000200000010696461740000",
    };
    for (const char* hex : cases) {
        const auto bytes = from_hex(hex);
        EXPECT_EQ(read_exif(bytes), nullptr);
        // The orientation reader takes the raw bytes itself, so it has to come back on them as
        // well.
        EXPECT_EQ(read_exif_orientation_bytes(bytes), std::nullopt);
    }
}

// Run by CTest with TZ=Asia/Shanghai (UTC+8, no daylight saving).
TEST(PhotoMetadataTz, ShanghaiWallClock) {
    // The fixed seconds below hold only at UTC+8, so a run without the variable is skipped instead
    // of failing.
    if (std::getenv("QM_INDEXING_TZ_TEST") == nullptr) GTEST_SKIP() << "needs TZ from CTest";
    const auto m = meta_of({{"Exif.Photo.DateTimeOriginal", "2023:05:01 12:34:56"}});
    EXPECT_EQ(m.timestamp, 1'682'915'696.0);  // 2023-05-01 04:34:56 UTC
    EXPECT_EQ(datetime_text_from_timestamp(*m.timestamp), "2023-05-01 12:34:56");
    // Dates in file names are local wall-clock time like those in EXIF, so both give the same
    // second.
    EXPECT_EQ(datetime_from_filename("/p/IMG_20230501_123456.jpg", false, 0), 1'682'915'696.0);
}

}  // namespace
