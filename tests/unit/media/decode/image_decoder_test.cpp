// The shared image decoder: the guard, sniffing, the pixel cap, orientation applied once,
// the EXIF thumbnail and scaled decodes, and clear errors for broken files.
#include "media/embed_decode.hpp"
#include "media/decode/image_decoder_internal.hpp"
#include "media/decode/jpeg_encoder.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <optional>
#include <thread>

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's allocation hook (g++ ships no header for it).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, std::size_t),
                                                         void (*free_hook)(const volatile void*));
#endif

#include <exiv2/exiv2.hpp>
#include <fmt/format.h>
#include <vips/vips.h>
#include <vips/vector.h>

#include "unit/media/media_fixture.hpp"

namespace {

using namespace qm::media;
using mt::bytes_of;

TEST(DecodeGuard, RefusesBrokenCopiesOnly) {
    mt::TempDir dir;
    struct Case {
        const char* name;
        std::string content;
        std::uint64_t resize_to;  // 0: as written
        const char* error;        // null: passes
    } cases[] = {
        {"63 zeros", std::string(63, '\0'), 0, nullptr},
        {"64 zeros", std::string(64, '\0'), 0, "全零文件（拷贝损坏），跳过解码"},
        {"zeros after a header byte", std::string(1, 'x') + std::string(100, '\0'), 0, nullptr},
        {"exactly 512 MiB", "x", 536'870'912, nullptr},
        {"one byte over", "x", 536'870'913, "文件异常大（512MB），疑似损坏拷贝，跳过解码"},
    };
    for (const auto& c : cases) {
        const auto p = dir.path / "f.bin";
        mt::write(p, c.content);
        if (c.resize_to) fs::resize_file(p, c.resize_to);  // sparse
        auto r = decode_guard_check(p);
        if (c.error == nullptr) {
            EXPECT_TRUE(r) << c.name;
        } else {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error().message, c.error) << c.name;
        }
        fs::remove(p);
    }
    EXPECT_TRUE(decode_guard_check(dir.path / "missing.jpg"));  // the decoder reports it
}

TEST(SniffImageFormat, FirstMatchWins) {
    struct Case {
        std::string header;
        std::string_view format;
    } cases[] = {
        {"\xFF\xD8\xFF\xE0", "jpeg"},
        {"\xFF\xD8", "unknown"},  // too short for the JPEG test
        {"RIFFxxxxAVI ", "webp"},  // RIFF alone is enough
        {"\x89PNG\r\n", "png"},
        {"BM", "bmp"},
        {std::string("II*\0", 4), "tiff"},
        {std::string("MM\0*", 4), "tiff"},
        {"GIF89a", "gif"},
        {std::string("\0\0\0\x18", 4) + "ftypheic", "heif"},
        {std::string("\0\0\0\x18", 4) + "ftypmif1", "heif"},
        {std::string("\0\0\0\x18", 4) + "ftypavif", "unknown"},
        {"", "unknown"},
    };
    for (const auto& c : cases) EXPECT_EQ(sniff_image_format(bytes_of(c.header)), c.format) << c.header;
}

TEST(FitWithin, LongerSideBecomesTheBound) {
    struct Case {
        std::uint32_t w, h, bound;
        ImageSize expected;
    } cases[] = {
        {300, 200, 400, {400, 267}},  // scaled up
        {6000, 4000, 400, {400, 267}},
        {4000, 3000, 400, {400, 300}},
        {100, 10000, 400, {4, 400}},
        {1, 100000, 400, {1, 400}},  // never below 1
        {640, 480, 32, {32, 24}},
    };
    for (const auto& c : cases) {
        auto r = fit_within(c.w, c.h, c.bound);
        ASSERT_TRUE(r);
        EXPECT_EQ(*r, c.expected) << c.w << "x" << c.h;
    }
    auto zero = fit_within(0, 10, 400);
    ASSERT_FALSE(zero);
    EXPECT_EQ(zero.error().message, "invalid image size");
}

TEST(PixelCap, SidesAndMegapixels) {
    struct Case {
        std::uint64_t w, h;
        bool ok;
    } cases[] = {
        {16384, 12000, true}, {16385, 10, false}, {10, 16385, false}, {14142, 14142, true}, {14143, 14143, false},
    };
    for (const auto& c : cases) {
        auto r = check_pixel_cap(c.w, c.h);
        EXPECT_EQ(r.has_value(), c.ok) << c.w << "x" << c.h;
        if (!r) {
            EXPECT_EQ(r.error().message, fmt::format("image too large ({}x{})", c.w, c.h));
            EXPECT_EQ(r.error().code, qm::ErrorCode::invalid_argument) << "callers stop on the kind";
        }
    }
}

TEST(PixelCap, AHugeHeaderIsRefusedOnEveryRoad) {
    mt::TempDir dir;
    init_image_codecs();
    VipsImage* black = nullptr;
    ASSERT_EQ(vips_black(&black, 16385, 2, nullptr), 0);
    const auto png = dir.path / "wide.png";
    ASSERT_EQ(vips_pngsave(black, png.c_str(), nullptr), 0);
    g_object_unref(black);
    const std::string bytes = mt::read(png);
    for (auto r : {decode_rgb_by_format(bytes_of(bytes)), scaled_decode(png, 400), decode_file_oriented(png, 224)}) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, "image too large (16385x2)");
        EXPECT_EQ(r.error().code, qm::ErrorCode::invalid_argument);
    }
}

TEST(PixelCap, OtherDecodeFailuresAreNotMistakenForTheCap) {
    // The thumbnail and oriented roads fall back to the whole file on any failure but the cap.
    const std::string garbage = std::string("\xFF\xD8\xFF\xE0", 4) + std::string(4096, 'g');
    const std::string zeros(4096, '\0');
    for (const std::string* bytes : {&garbage, &zeros}) {
        auto r = decode_rgb_by_format(bytes_of(*bytes));
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().code, qm::ErrorCode::invalid_argument) << r.error().message;
    }
}

std::atomic<bool> g_watching_allocations{false};
std::atomic<std::size_t> g_largest_allocation{0};

void note_allocation(const volatile void*, std::size_t size) {
    if (!g_watching_allocations.load(std::memory_order_relaxed)) return;
    std::size_t seen = g_largest_allocation.load(std::memory_order_relaxed);
    while (size > seen && !g_largest_allocation.compare_exchange_weak(seen, size, std::memory_order_relaxed)) {
    }
}
void note_free(const volatile void*) {}

// The largest single allocation `run` makes; nothing where the allocator cannot be watched
// (only the sanitizer build has the hook).
std::optional<std::size_t> largest_allocation(const std::function<void()>& run) {
#if defined(__SANITIZE_ADDRESS__)
    static const bool hooked = __sanitizer_install_malloc_and_free_hooks(note_allocation, note_free) != 0;
    if (hooked) {
        g_largest_allocation = 0;
        g_watching_allocations = true;
        run();
        g_watching_allocations = false;
        return g_largest_allocation.load();
    }
#endif
    run();
    return std::nullopt;
}

std::string png_chunk(std::string_view type, std::string_view data) {
    auto be32 = [](std::uint32_t v) {
        return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                           static_cast<char>(v)};
    };
    const std::string body = std::string(type) + std::string(data);
    std::uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char b : body) {
        crc ^= b;
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return be32(static_cast<std::uint32_t>(data.size())) + body + be32(~crc);
}

// 68 bytes: a sound header for 16384 x 12000 RGB (inside the pixel cap) and the first bytes of
// its compressed rows, cut off as a broken copy would be.
std::string truncated_huge_png() {
    const std::string ihdr("\x00\x00\x40\x00\x00\x00\x2E\xE0\x08\x02\x00\x00\x00", 13);
    return std::string("\x89PNG\r\n\x1A\n", 8) + png_chunk("IHDR", ihdr) +
           png_chunk("IDAT", std::string("\x78\x9C\xED\x00\x00\x00\x00\x00\x00\x00\x00", 11)) + png_chunk("IEND", "");
}

TEST(PixelCap, ATruncatedFileUnderTheCapFailsWithoutItsFullSizeBuffer) {
    mt::TempDir dir;
    const std::string bytes = truncated_huge_png();
    ASSERT_EQ(bytes.size(), 68u);
    const auto png = dir.path / "cut.png";
    mt::write(png, bytes);
    // 16384 x 12000 x 3 would be 590 MB; a strip of rows is well under a megabyte.
    constexpr std::size_t kMostAllowed = 64u << 20;
    struct Case {
        const char* road;
        std::function<qm::Result<DecodedRgb>()> decode;
    };
    const Case cases[] = {
        {"the scaled decode", [&] { return scaled_decode(png, 400); }},
        {"the full decode of the bytes", [&] { return decode_image_bytes(bytes_of(bytes), png); }},
        {"the embedding road (scaled, then full)", [&] { return decode_file_oriented(png, 224); }},
    };
    bool watched = false;
    for (const auto& c : cases) {
        std::optional<qm::Result<DecodedRgb>> r;
        const auto largest = largest_allocation([&] { r = c.decode(); });
        ASSERT_TRUE(r && !*r) << c.road;
        EXPECT_NE((*r).error().code, qm::ErrorCode::invalid_argument) << c.road << ": " << (*r).error().message;
        if (!largest) continue;
        watched = true;
        EXPECT_LT(*largest, kMostAllowed) << c.road;
    }
    if (!watched) GTEST_SKIP() << "allocations are watched in the sanitizer build only";
}

TEST(ImageCodecs, RunWithoutLiborcVectorPrograms) {
    // Concurrent resizes built and dropped liborc programs under one another: freed code ran
    // and the heap broke a few minutes into an indexing run. Nothing may turn them back on.
    init_image_codecs();
    EXPECT_FALSE(vips_vector_isenabled());
}

// The names of this process's threads, from /proc.
std::vector<std::string> thread_names() {
    std::vector<std::string> names;
    for (const auto& task : fs::directory_iterator("/proc/self/task")) names.push_back(mt::read(task.path() / "comm"));
    return names;
}

TEST(ImageCodecs, DecodeAndEncodeOnTheCallingThread) {
    // libvips' set of worker threads can hand a task to a worker that is just leaving after
    // 15 s idle: the task never runs, the caller waits for ever, and the leaving worker's freed
    // memory is written to. A long indexing run hung or aborted on it. No decode or encode of
    // ours may start one of those workers.
    auto workers = [] {
        const auto names = thread_names();
        return std::count(names.begin(), names.end(), "libvips worker\n");
    };
    // The fixtures' PNG writer is a libvips saver; CTest runs each test in a process of its own.
    if (workers() > 0) GTEST_SKIP() << "an earlier test in this process started libvips workers";
    mt::TempDir dir;
    const auto big = dir.path / "big.jpg";
    const auto small = dir.path / "small.jpg";
    mt::write(big, mt::jpeg_bytes(mt::picture(1600, 1200)));
    mt::write(small, mt::jpeg_bytes(mt::picture(300, 200)));
    mt::add_exif(big, 6);
    const std::string bytes = mt::read(big);

    auto shrunk = scaled_decode(big, 400);
    ASSERT_TRUE(shrunk) << shrunk.error().message;
    EXPECT_EQ(shrunk->width, 400u);
    auto whole = scaled_decode(small, 400);
    ASSERT_TRUE(whole) << whole.error().message;
    EXPECT_EQ(whole->width, 300u);
    auto turned = decode_file_oriented(big, 224);
    ASSERT_TRUE(turned) << turned.error().message;
    EXPECT_EQ(turned->height, 224u);
    auto from_bytes = decode_with_orientation(bytes_of(bytes));
    ASSERT_TRUE(from_bytes) << from_bytes.error().message;
    EXPECT_EQ(from_bytes->width, 1200u);
    std::uint32_t w = 0, h = 0;
    auto grey = decode_file_grey(small, w, h);
    ASSERT_TRUE(grey) << grey.error().message;
    EXPECT_EQ(grey->size(), std::size_t{300} * 200);
    EXPECT_TRUE(encode_jpeg(*shrunk, 85));

    EXPECT_EQ(workers(), 0);
}

// A JPEG whose XMP packet declares a namespace of its own; reading it registers the namespace
// in Exiv2's process-wide table.
std::vector<std::uint8_t> jpeg_with_xmp_namespace(const std::string& uri) {
    auto jpeg = encode_jpeg(DecodedRgb{std::vector<std::uint8_t>(8 * 8 * 3, 90), 8, 8}, 80);
    EXPECT_TRUE(jpeg);
    const std::string packet = "http://ns.adobe.com/xap/1.0/" + std::string(1, '\0') +
                               "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
                               "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"><rdf:Description "
                               "rdf:about=\"\" xmlns:own=\"" + uri + "\" own:Label=\"x\"/></rdf:RDF></x:xmpmeta>";
    const std::size_t length = packet.size() + 2;
    std::vector<std::uint8_t> out(jpeg->begin(), jpeg->begin() + 2);  // SOI
    out.insert(out.end(), {0xFF, 0xE1, static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)});
    out.insert(out.end(), packet.begin(), packet.end());
    out.insert(out.end(), jpeg->begin() + 2, jpeg->end());
    return out;
}

TEST(ImageCodecs, PhotosWithTheirOwnXmpNamespacesReadFromManyThreads) {
    // Exiv2 registers each new XMP namespace in one table for the process; photos read on
    // several threads at once broke that table and lost their metadata.
    std::vector<std::thread> threads;
    std::atomic<int> unreadable{0};
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([t, &unreadable] {
            for (int i = 0; i < 40; ++i) {
                const auto bytes = jpeg_with_xmp_namespace(fmt::format("http://example.org/t{}/n{}/", t, i));
                // Unreadable was "No prefix registered for namespace ..." from a half-filled table.
                auto image = open_image_metadata(bytes);
                if (image == nullptr || image->xmpData().empty()) ++unreadable;
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(unreadable.load(), 0);
}

TEST(ApplyExifOrientation, EveryOrientationOfA3x2Image) {
    // Pixel values 1..6, rows "1 2 3" and "4 5 6", one byte repeated per channel.
    struct Case {
        std::uint32_t orientation, w, h;
        std::vector<int> expected;
    } cases[] = {
        {1, 3, 2, {1, 2, 3, 4, 5, 6}}, {2, 3, 2, {3, 2, 1, 6, 5, 4}}, {3, 3, 2, {6, 5, 4, 3, 2, 1}},
        {4, 3, 2, {4, 5, 6, 1, 2, 3}}, {5, 2, 3, {1, 4, 2, 5, 3, 6}}, {6, 2, 3, {4, 1, 5, 2, 6, 3}},
        {7, 2, 3, {6, 3, 5, 2, 4, 1}}, {8, 2, 3, {3, 6, 2, 5, 1, 4}},
    };
    for (std::uint32_t bpp : {3u, 4u}) {
        for (const auto& c : cases) {
            std::vector<std::uint8_t> px;
            for (int v = 1; v <= 6; ++v) px.insert(px.end(), bpp, static_cast<std::uint8_t>(v));
            std::uint32_t w = 3, h = 2;
            apply_exif_orientation(c.orientation, px, w, h);
            EXPECT_EQ(w, c.w);
            EXPECT_EQ(h, c.h);
            std::vector<int> got;
            for (std::size_t i = 0; i < px.size(); i += bpp) got.push_back(px[i]);
            EXPECT_EQ(got, c.expected) << "orientation " << c.orientation << " bpp " << bpp;
        }
    }
    std::vector<std::uint8_t> odd(7, 1);
    std::uint32_t w = 3, h = 2;
    apply_exif_orientation(6, odd, w, h);  // neither RGB nor RGBA: unchanged
    EXPECT_EQ(w, 3u);
    EXPECT_EQ(odd.size(), 7u);
}

TEST(ExifOrientation, ReadFromFileAndBytes) {
    mt::TempDir dir;
    const auto p = dir.path / "o.jpg";
    mt::write(p, mt::jpeg_bytes(mt::picture(40, 30)));
    EXPECT_FALSE(read_exif_orientation(p));
    mt::add_exif(p, 6);
    EXPECT_EQ(read_exif_orientation(p), 6u);
    EXPECT_EQ(read_exif_orientation_bytes(bytes_of(mt::read(p))), 6u);
    EXPECT_FALSE(read_exif_orientation_bytes(bytes_of(std::string("\xFF\xD8\xFF\xE1\x00\x10" "Exif\0\0garbage", 20))));
    EXPECT_FALSE(read_exif_orientation(dir.path / "missing.jpg"));
}

// Headers as other writers leave them: fill bytes before a marker and stray bytes between
// segments are legal or tolerated by libjpeg, and must not hide the EXIF block or the frame.
TEST(JpegHeader, SegmentsPastFillAndStrayBytes) {
    mt::TempDir dir;
    const auto p = dir.path / "o.jpg";
    mt::write(p, mt::jpeg_bytes(mt::picture(40, 30)));
    mt::add_exif(p, 6);
    const std::string written = mt::read(p);
    ASSERT_EQ(written.substr(2, 2), "\xFF\xE1");
    const std::size_t after_app1 = 4 + ((static_cast<unsigned char>(written[4]) << 8) | static_cast<unsigned char>(written[5]));
    struct Case {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"as written", written},
        {"fill bytes before the EXIF marker", std::string(written).insert(2, "\xFF\xFF\xFF")},
        {"stray bytes after the EXIF block", std::string(written).insert(after_app1, std::string("\x00\x00\xFF\x00junk", 8))},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(read_exif_orientation_bytes(bytes_of(c.bytes)), 6u) << c.name;
        EXPECT_EQ(jpeg_frame_size(bytes_of(c.bytes)), (ImageSize{40, 30})) << c.name;
    }
    // What comes after the first scan, or after a length that cannot be, is no header segment.
    const std::string exif_app1 = written.substr(2, after_app1 - 2);
    EXPECT_FALSE(find_exif_tiff_offset(bytes_of(std::string("\xFF\xD8\xFF\xDA\x00\x02", 6) + exif_app1)));
    EXPECT_FALSE(find_exif_tiff_offset(bytes_of(std::string("\xFF\xD8\xFF\xE0\x00\x01", 6) + exif_app1)));
    EXPECT_FALSE(find_exif_tiff_offset(bytes_of(exif_app1)));
}

TEST(DecodeWithOrientation, TurnsOnceWhateverTheRoad) {
    mt::TempDir dir;
    const auto p = dir.path / "turned.jpg";
    mt::write(p, mt::jpeg_bytes(mt::picture(60, 40)));
    mt::add_exif(p, 6);
    const std::string bytes = mt::read(p);

    auto plain = decode_rgb_by_format(bytes_of(bytes));
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->width, 60u);  // no orientation here
    auto turned = decode_with_orientation(bytes_of(bytes));
    ASSERT_TRUE(turned);
    EXPECT_EQ(turned->width, 40u);
    EXPECT_EQ(turned->height, 60u);
    auto scaled = decode_file_oriented(p, 30);
    ASSERT_TRUE(scaled) << scaled.error().message;
    EXPECT_EQ(scaled->width, 20u);
    EXPECT_EQ(scaled->height, 30u);
    // The dark left column of the picture is the top row after a clockwise turn.
    auto mean_row = [](const DecodedRgb& im, std::uint32_t y) {
        long s = 0;
        for (std::uint32_t x = 0; x < im.width; ++x) s += im.pixels[(std::size_t{y} * im.width + x) * 3 + 1];
        return s / static_cast<long>(im.width);
    };
    EXPECT_LT(mean_row(*turned, 0), mean_row(*turned, turned->height - 1));
    EXPECT_LT(mean_row(*scaled, 0), mean_row(*scaled, scaled->height - 1));
}

TEST(ScaledDecode, ShrinksOnLoadButNeverEnlarges) {
    mt::TempDir dir;
    const auto big = dir.path / "big.jpg";
    mt::write(big, mt::jpeg_bytes(mt::picture(1600, 1200)));
    auto r = scaled_decode(big, 400);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->width, 400u);
    EXPECT_EQ(r->height, 300u);
    const auto small = dir.path / "small.png";
    mt::write_png(small, mt::picture(300, 200));
    auto s = scaled_decode(small, 400);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->width, 300u);
    EXPECT_EQ(s->height, 200u);
    EXPECT_TRUE(scaled_decode_supported("/a/b.JPG"));
    EXPECT_TRUE(scaled_decode_supported("/a/b.webp"));
    EXPECT_FALSE(scaled_decode_supported("/a/b.heic"));
    EXPECT_FALSE(scaled_decode_supported("/a/b.cr2"));
    EXPECT_FALSE(scaled_decode_supported("/a/.jpg"));
}

TEST(ExifThumbnail, UsedOnlyWhenLargeEnoughAndUpright) {
    mt::TempDir dir;
    struct Case {
        std::uint32_t tw, th;
        int orientation;
        bool used;
    } cases[] = {{400, 300, 0, true}, {160, 120, 0, false}, {400, 300, 6, false}, {400, 300, 1, true}};
    for (const auto& c : cases) {
        const auto p = dir.path / "with_thumb.jpg";
        mt::write(p, mt::jpeg_bytes(mt::picture(1200, 800)));  // another shape than the thumbnail
        mt::add_exif(p, c.orientation, mt::jpeg_bytes(mt::picture(c.tw, c.th, 7), 25));
        auto t = read_exif_thumbnail(p);
        EXPECT_EQ(t.has_value(), c.used) << c.tw << "x" << c.th << " o=" << c.orientation;
        if (t) {
            EXPECT_EQ(t->width, c.tw);
            EXPECT_EQ(t->height, c.th);
        }
    }
    const auto png = dir.path / "x.png";
    mt::write_png(png, mt::picture(10, 10));
    EXPECT_FALSE(read_exif_thumbnail(png));
}

TEST(JpegFrameSize, OnlyJpegBytesHaveAFrame) {
    const std::string jpeg = mt::jpeg_bytes(mt::picture(64, 48));
    // A start-of-frame lookalike inside other data: FF C0, length, precision, 15092, 47421.
    const std::string frame_lookalike = std::string("\xFF\xC0\x00\x11\x08\x3A\xF4\xB9\x3D", 9) + std::string(16, 'x');
    struct Case {
        const char* name;
        std::string bytes;
        std::optional<ImageSize> size;
    } cases[] = {
        {"a JPEG", jpeg, ImageSize{64, 48}},
        {"a TIFF holding FF C0", std::string("II*\0", 4) + std::string(8, '\0') + frame_lookalike, std::nullopt},
        {"a PNG holding FF C0", std::string("\x89PNG\r\n\x1A\n", 8) + frame_lookalike, std::nullopt},
        {"the frame without the JPEG start", std::string("\xFF\xE0", 2) + frame_lookalike, std::nullopt},
        {"a JPEG start cut before its frame", jpeg.substr(0, 20), std::nullopt},
        {"too short", std::string("\xFF\xD8\xFF", 3), std::nullopt},
    };
    for (const auto& c : cases) {
        const auto size = jpeg_frame_size(bytes_of(c.bytes));
        EXPECT_EQ(size.has_value(), c.size.has_value()) << c.name;
        if (size && c.size) EXPECT_EQ(*size, *c.size) << c.name;
    }
}

TEST(DecodeImageBytes, BrokenAndOddFilesGiveClearErrors) {
    mt::TempDir dir;
    std::string jpeg = mt::jpeg_bytes(mt::picture(64, 64));
    std::string truncated = jpeg.substr(0, jpeg.size() / 3);
    std::string garbage_jpeg = std::string("\xFF\xD8\xFF\xE0", 4) + std::string(500, 'z');
    auto a = decode_image_bytes(bytes_of(truncated), "/p/t.jpg");
    EXPECT_FALSE(a);
    auto b = decode_image_bytes(bytes_of(garbage_jpeg), "/p/g.jpg");
    ASSERT_FALSE(b);
    // Neither libjpeg (no header) nor libvips reads it: both texts.
    EXPECT_TRUE(b.error().message.starts_with("图片解码失败（无法获取图片信息 / 图片解码失败: ")) << b.error().message;
    auto c = decode_image_bytes(bytes_of(std::string(2000, 'q')), "/p/x.bin");
    ASSERT_FALSE(c);
    EXPECT_TRUE(c.error().message.starts_with("unknown decode failed: ")) << c.error().message;

    // A RAW file with an unknown header: its largest embedded JPEG is the picture.
    const std::string preview = mt::jpeg_bytes(mt::picture(200, 150));
    ASSERT_GE(preview.size(), 1024u);
    const std::string raw = std::string(300, 'r') + mt::jpeg_bytes(mt::picture(64, 32)).substr(0, 0) + preview + "tail";
    auto d = decode_image_bytes(bytes_of(raw), "/p/IMG.CR3");
    ASSERT_TRUE(d) << d.error().message;
    EXPECT_EQ(d->width, 200u);
    auto e = decode_image_bytes(bytes_of(std::string(300, 'r') + "\xFF\xD8" + std::string(100, 'a') + "\xFF\xD9"),
                                "/p/IMG.cr3");
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().message, "RAW (.cr3) 无可用内嵌预览，暂不支持解码（请先用相机或看图软件导出 JPEG/PNG）");
}

TEST(DecodeImageBytes, HeifKeepsItsOwnTransformsOnly) {
    if (std::system("command -v heif-enc >/dev/null 2>&1") != 0) GTEST_SKIP() << "heif-enc not installed";
    mt::TempDir dir;
    const auto png = dir.path / "src.png";
    mt::write_png(png, mt::picture(64, 48));
    const auto heic = dir.path / "p.heic";
    const std::string cmd = "heif-enc -q 80 -o '" + heic.string() + "' '" + png.string() + "' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) GTEST_SKIP() << "heif-enc could not encode";
    const std::string bytes = mt::read(heic);
    EXPECT_EQ(sniff_image_format(bytes_of(bytes)), "heif");
    auto d = decode_image_bytes(bytes_of(bytes), heic);
    ASSERT_TRUE(d) << d.error().message;
    EXPECT_EQ(d->width, 64u);
    EXPECT_EQ(d->height, 48u);
}

// libheif reports a seek past the end of the file on its way to a good picture; that text
// must not become part of the error of the next photo that fails.
TEST(DecodeImageBytes, AFailureCarriesNoTextOfAnEarlierSuccess) {
    mt::TempDir dir;
    const auto png = dir.path / "src.png";
    const auto heic = dir.path / "p.heic";
    const std::string cmd = "convert -size 64x48 xc:red +noise Random '" + png.string() + "' >/dev/null 2>&1 && heif-enc -o '" +
                            heic.string() + "' '" + png.string() + "' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) GTEST_SKIP() << "convert or heif-enc could not make the HEIF photo";
    const std::string bytes = mt::read(heic);
    std::uint32_t w = 0, h = 0;
    const std::vector<std::uint8_t> empty;  // an empty file read into memory: no data pointer at all
    struct Case {
        const char* road;
        std::function<bool()> success;
    } cases[] = {
        {"bytes", [&] { return decode_image_bytes(bytes_of(bytes), heic).has_value(); }},
        {"file", [&] { return decode_file_oriented(heic, 224).has_value(); }},
        {"grey", [&] { return decode_file_grey(heic, w, h).has_value(); }},
        {"header", [&] { return image_header_size(heic).has_value(); }},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(c.success()) << c.road;
        auto failed = decode_image_bytes(empty, dir.path / "empty.jpg");
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().message, "unknown decode failed: VipsForeignLoad: buffer is not in a known format")
            << c.road;
    }
}

}  // namespace

// What is shown to a person gets transparent pixels composited onto white; the
// default (CLIP's preprocessing) keeps the colour values as they are, whatever the alpha.
TEST(AlphaRule, OntoWhiteCompositesAndTheDefaultKeepsTheStoredColours) {
    mt::TempDir dir;
    // Row 0: alpha 0 over green noise, alpha 255 green, alpha 128 black, alpha 0 over black.
    const std::vector<std::uint8_t> rgba = {10, 200, 30, 0, 10, 200, 30, 255, 0, 0, 0, 128, 0, 0, 0, 0};
    const auto png = dir.path / "rgba.png";
    ASSERT_TRUE(mt::save_bands(png, rgba, 4, 1, 4, "png"));
    const std::string bytes = mt::read(png);

    auto shown = decode_rgb_by_format(bytes_of(bytes), AlphaRule::onto_white);
    ASSERT_TRUE(shown) << shown.error().message;
    ASSERT_EQ(shown->pixels.size(), 12u);
    const std::vector<std::uint8_t> white_first(shown->pixels.begin(), shown->pixels.begin() + 6);
    EXPECT_EQ(white_first, (std::vector<std::uint8_t>{255, 255, 255, 10, 200, 30}));
    for (int c = 6; c < 9; ++c) EXPECT_NEAR(shown->pixels[c], 127, 1) << "half-transparent black on white";
    for (int c = 9; c < 12; ++c) EXPECT_EQ(shown->pixels[c], 255);

    auto as_stored = decode_rgb_by_format(bytes_of(bytes));
    ASSERT_TRUE(as_stored);
    EXPECT_EQ(as_stored->pixels, (std::vector<std::uint8_t>{10, 200, 30, 10, 200, 30, 0, 0, 0, 0, 0, 0}));

    // Grey with alpha: the same rule.
    const auto ga = dir.path / "ga.png";
    ASSERT_TRUE(mt::save_bands(ga, {0, 0, 90, 255}, 2, 1, 2, "png"));
    auto grey = decode_image_bytes(bytes_of(mt::read(ga)), ga, AlphaRule::onto_white);
    ASSERT_TRUE(grey) << grey.error().message;
    EXPECT_EQ(grey->pixels, (std::vector<std::uint8_t>{255, 255, 255, 90, 90, 90}));
    auto grey_stored = decode_image_bytes(bytes_of(mt::read(ga)), ga);
    ASSERT_TRUE(grey_stored);
    EXPECT_EQ(grey_stored->pixels, (std::vector<std::uint8_t>{0, 0, 0, 90, 90, 90}));
}

TEST(AlphaRule, TheScaledDecodeCompositesAfterShrinking) {
    mt::TempDir dir;
    const auto img = mt::noise_under_alpha(1200, 800, 120);
    const auto png = dir.path / "noise-under-alpha.png";
    ASSERT_TRUE(mt::write_rgba(png, img, "png"));
    auto shown = scaled_decode(png, 400, AlphaRule::onto_white);
    ASSERT_TRUE(shown) << shown.error().message;
    ASSERT_EQ(shown->width, 400u);
    ASSERT_EQ(shown->height, 267u);
    // The transparent border (40 px at this scale) is white, not the noise beneath it.
    int darkest = 255;
    for (std::uint32_t y = 0; y < 30; ++y)
        for (std::uint32_t x = 0; x < shown->width; ++x)
            for (int c = 0; c < 3; ++c)
                darkest = std::min<int>(darkest, shown->pixels[(std::size_t{y} * shown->width + x) * 3 + c]);
    EXPECT_GE(darkest, 250);
    auto stored = scaled_decode(png, 400);
    ASSERT_TRUE(stored);
    long sum = 0;
    for (std::uint32_t x = 0; x < stored->width; ++x) sum += stored->pixels[std::size_t{x} * 3];
    EXPECT_LT(sum / static_cast<long>(stored->width), 200) << "the default still shows the stored colours";
}
