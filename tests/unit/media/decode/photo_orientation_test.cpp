// A photo shot in portrait shows upright on every road (thumbnail, indexing decode, preview and
// tiny-image decode) for all eight orientations and for each kind of file that carries the tag.
#include <cstdlib>

#include <fmt/format.h>
#include <vips/vips.h>

#include "media/thumbnails/blurhash_cache.hpp"
#include "media/decode/image_decoder_internal.hpp"
#include "media/thumbnails/thumbnail_task.hpp"
#include "unit/media/media_fixture.hpp"

namespace {

using namespace qm::media;
using mt::bytes_of;

// The picture as the photographer saw it: grey, a white block top left, a red block top right.
// Its corners tell all eight orientations apart.
DecodedRgb upright(std::uint32_t w, std::uint32_t h) {
    DecodedRgb img{std::vector<std::uint8_t>(std::size_t{w} * h * 3, 60), w, h};
    for (std::uint32_t y = 0; y < h / 4; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            auto* p = &img.pixels[(std::size_t{y} * w + x) * 3];
            if (x < w / 3) p[0] = p[1] = p[2] = 250;
            else if (x >= w - w / 3) p[0] = 220, p[1] = 20, p[2] = 20;
        }
    return img;
}

// What the camera stores for orientation `o`: the picture turned so that applying `o` brings it
// back (6 and 8 undo each other; the others undo themselves).
DecodedRgb stored_for(const DecodedRgb& up, std::uint32_t o) {
    DecodedRgb s = up;
    apply_exif_orientation(o == 6 ? 8 : o == 8 ? 6 : o, s);
    return s;
}

// "white", "red" or "grey" by the colour at a relative position.
std::string corner(const DecodedRgb& img, double fx, double fy) {
    const auto x = static_cast<std::uint32_t>(fx * (img.width - 1)), y = static_cast<std::uint32_t>(fy * (img.height - 1));
    const auto* p = &img.pixels[(std::size_t{y} * img.width + x) * 3];
    if (p[0] > 200 && p[1] > 200) return "white";
    if (p[0] > 150 && p[1] < 90) return "red";
    if (p[0] < 100 && p[1] < 100) return "grey";
    return fmt::format("({} {} {})", p[0], p[1], p[2]);
}

void expect_upright(const qm::Result<DecodedRgb>& got, const std::string& what) {
    ASSERT_TRUE(got) << what << ": " << got.error().message;
    EXPECT_LT(got->width, got->height) << what << ": portrait";
    EXPECT_EQ(corner(*got, 0.1, 0.05), "white") << what << ": top left";
    EXPECT_EQ(corner(*got, 0.9, 0.05), "red") << what << ": top right";
    EXPECT_EQ(corner(*got, 0.5, 0.9), "grey") << what << ": bottom";
}

// A TIFF with the orientation tag, uncompressed as scanners write them.
void write_tiff(const fs::path& file, const DecodedRgb& img, std::uint32_t orientation) {
    init_image_codecs();
    VipsImage* im = vips_image_new_from_memory(img.pixels.data(), img.pixels.size(), static_cast<int>(img.width),
                                               static_cast<int>(img.height), 3, VIPS_FORMAT_UCHAR);
    ASSERT_NE(im, nullptr);
    VipsImage* tagged = nullptr;
    ASSERT_EQ(vips_copy(im, &tagged, "interpretation", VIPS_INTERPRETATION_sRGB, nullptr), 0);
    g_object_unref(im);
    vips_image_set_int(tagged, VIPS_META_ORIENTATION, static_cast<int>(orientation));
    ASSERT_EQ(vips_tiffsave(tagged, file.c_str(), "compression", VIPS_FOREIGN_TIFF_COMPRESSION_NONE, nullptr), 0)
        << vips_error_buffer();
    g_object_unref(tagged);
}

TEST(PhotoOrientation, EveryRoadShowsAPortraitUprightForAllEightTags) {
    mt::TempDir dir;
    // 150 x 225 upright; stored uncompressed, a TIFF keeps its directory after the pixels, past the
    // first 64 KiB, as libtiff writes every large file.
    const auto up = upright(150, 225);
    for (std::uint32_t o = 1; o <= 8; ++o) {
        const auto stored = stored_for(up, o);
        const auto jpeg = dir.path / fmt::format("o{}.jpg", o);
        mt::write(jpeg, mt::jpeg_bytes(stored, 92));
        mt::add_exif(jpeg, static_cast<int>(o));
        const auto tiff = dir.path / fmt::format("o{}.tif", o);
        write_tiff(tiff, stored, o);
        ASSERT_GT(fs::file_size(tiff), 65'536u) << "the directory lies past 64 KiB";
        const auto webp = dir.path / fmt::format("o{}.webp", o);
        ASSERT_TRUE(mt::save_bands(webp, stored.pixels, stored.width, stored.height, 3, "webp"));
        mt::add_exif(webp, static_cast<int>(o));
        const fs::path photos[] = {jpeg, tiff, webp};

        for (const auto& photo : photos) {
            const std::string name = photo.filename().string();
            const std::string bytes = mt::read(photo);
            expect_upright(decode_file_oriented(photo, 224), name + " indexing");
            expect_upright(decode_image_bytes_at_least(bytes_of(bytes), photo, 32, AlphaRule::onto_white),
                           name + " preview");
            expect_upright(decode_image_bytes(bytes_of(bytes), photo), name + " whole file");
            BlurhashCache cache(fs::path(), 10);
            const auto thumb = dir.path / (name + ".thumb.jpg");
            auto made = run_thumbnail_task(photo.string(), thumb.string(), false, std::nullopt, cache);
            ASSERT_TRUE(made) << name << ": " << made.error().message;
            expect_upright(decode_rgb_by_format(bytes_of(mt::read(thumb))), name + " thumbnail");
        }
    }
}

// ---- HEIF: the container's rotation, never the EXIF tag as well ----

std::uint32_t be32(const std::string& b, std::size_t at) {
    return std::uint32_t{static_cast<std::uint8_t>(b[at])} << 24 | std::uint32_t{static_cast<std::uint8_t>(b[at + 1])} << 16 |
           std::uint32_t{static_cast<std::uint8_t>(b[at + 2])} << 8 | std::uint32_t{static_cast<std::uint8_t>(b[at + 3])};
}
std::uint64_t be_n(const std::string& b, std::size_t at, unsigned n) {
    std::uint64_t v = 0;
    for (unsigned i = 0; i < n; ++i) v = v << 8 | static_cast<std::uint8_t>(b[at + i]);
    return v;
}
void put_be_n(std::string& b, std::size_t at, unsigned n, std::uint64_t v) {
    for (unsigned i = 0; i < n; ++i) b[at + n - 1 - i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}
struct Box {
    std::size_t at, size;
    std::string type;
};
std::vector<Box> boxes_in(const std::string& b, std::size_t from, std::size_t to) {
    std::vector<Box> out;
    while (from + 8 <= to) {
        const std::size_t size = be32(b, from);
        if (size < 8 || from + size > to) break;
        out.push_back({from, size, b.substr(from + 4, 4)});
        from += size;
    }
    return out;
}
const Box* find_box(const std::vector<Box>& list, std::string_view type) {
    for (const auto& x : list)
        if (x.type == type) return &x;
    return nullptr;
}

// heif-enc writes no rotation box; this adds an 'irot' property (quarter turns counter-clockwise)
// to the primary item, the way phones store a portrait shot, and moves the item locations by the
// bytes it adds before the picture data. Empty when the file is not laid out as expected.
std::string with_irot(std::string d, unsigned quarter_turns) {
    const auto top = boxes_in(d, 0, d.size());
    const Box* meta = find_box(top, "meta");
    if (!meta) return {};
    const auto inner = boxes_in(d, meta->at + 12, meta->at + meta->size);
    const Box *iprp = find_box(inner, "iprp"), *iloc = find_box(inner, "iloc"), *pitm = find_box(inner, "pitm");
    if (!iprp || !iloc || !pitm || d[pitm->at + 8] != 0) return {};
    const auto primary = be_n(d, pitm->at + 12, 2);
    const auto props = boxes_in(d, iprp->at + 8, iprp->at + iprp->size);
    const Box *ipco = find_box(props, "ipco"), *ipma = find_box(props, "ipma");
    if (!ipco || !ipma) return {};
    const std::size_t new_index = boxes_in(d, ipco->at + 8, ipco->at + ipco->size).size() + 1;
    std::string irot("\0\0\0\x09irot", 8);
    irot.push_back(static_cast<char>(quarter_turns & 3));
    // ipma: the primary item gets one more association, essential.
    const std::size_t p = ipma->at;
    const unsigned version = static_cast<std::uint8_t>(d[p + 8]);
    const bool wide = (be_n(d, p + 9, 3) & 1) != 0;
    const auto count = be32(d, p + 12);
    std::string ipma_body = d.substr(p + 8, 8);
    std::size_t q = p + 16;
    for (std::uint32_t i = 0; i < count; ++i) {
        const unsigned id_size = version < 1 ? 2 : 4;
        const auto item = be_n(d, q, id_size);
        std::string entry = d.substr(q, id_size);
        q += id_size;
        unsigned n = static_cast<std::uint8_t>(d[q++]);
        std::string assoc = d.substr(q, n * (wide ? 2 : 1));
        q += assoc.size();
        if (item == primary) {
            ++n;
            if (wide) assoc += std::string{static_cast<char>(0x80 | (new_index >> 8)), static_cast<char>(new_index & 0xFF)};
            else assoc.push_back(static_cast<char>(0x80 | new_index));
        }
        ipma_body += entry + static_cast<char>(n) + assoc;
    }
    std::string new_ipma(8, '\0');
    put_be_n(new_ipma, 0, 4, 8 + ipma_body.size());
    new_ipma.replace(4, 4, "ipma");
    new_ipma += ipma_body;
    std::string new_ipco = d.substr(ipco->at, ipco->size) + irot;
    put_be_n(new_ipco, 0, 4, new_ipco.size());
    std::string iprp_body;
    for (const auto& x : props) iprp_body += x.type == "ipco" ? new_ipco : x.type == "ipma" ? new_ipma : d.substr(x.at, x.size);
    std::string new_iprp(8, '\0');
    put_be_n(new_iprp, 0, 4, 8 + iprp_body.size());
    new_iprp.replace(4, 4, "iprp");
    new_iprp += iprp_body;
    const std::int64_t delta = static_cast<std::int64_t>(new_iprp.size()) - static_cast<std::int64_t>(iprp->size);
    // iloc: file offsets (construction method 0) of the data after the meta box move by delta.
    std::size_t o = iloc->at + 8;
    const unsigned iloc_version = static_cast<std::uint8_t>(d[o]);
    o += 4;
    const unsigned offset_size = static_cast<std::uint8_t>(d[o]) >> 4, length_size = d[o] & 15;
    const unsigned base_size = static_cast<std::uint8_t>(d[o + 1]) >> 4;
    const unsigned index_size = iloc_version >= 1 ? d[o + 1] & 15 : 0;
    o += 2;
    const auto items = be_n(d, o, iloc_version < 2 ? 2 : 4);
    o += iloc_version < 2 ? 2 : 4;
    for (std::uint64_t i = 0; i < items; ++i) {
        o += iloc_version < 2 ? 2 : 4;
        unsigned method = 0;
        if (iloc_version >= 1) {
            method = be_n(d, o, 2) & 15;
            o += 2;
        }
        o += 2;
        const std::size_t base_at = o;
        const auto base = be_n(d, o, base_size);
        o += base_size;
        const auto extents = be_n(d, o, 2);
        o += 2;
        if (method == 0 && base_size) put_be_n(d, base_at, base_size, base + delta);
        for (std::uint64_t e = 0; e < extents; ++e) {
            o += index_size;
            if (method == 0 && !base_size) put_be_n(d, o, offset_size, be_n(d, o, offset_size) + delta);
            o += offset_size + length_size;
        }
    }
    std::string out = d.substr(0, iprp->at) + new_iprp + d.substr(iprp->at + iprp->size);
    put_be_n(out, meta->at, 4, meta->size + delta);
    return out;
}

TEST(PhotoOrientation, AHeifPhotoIsTurnedByItsContainerAndNeverAgainByItsExifTag) {
    if (std::system("command -v heif-enc >/dev/null 2>&1") != 0) GTEST_SKIP() << "heif-enc not installed";
    mt::TempDir dir;
    // Stored turned a quarter clockwise; the container's quarter turn counter-clockwise brings it
    // upright. The EXIF tag copied from the camera's JPEG says 6 as well: applied on top, the
    // picture would lie on its other side.
    const auto up = upright(200, 300);
    auto stored = up;
    apply_exif_orientation(6, stored);
    const auto jpeg = dir.path / "stored.jpg";
    mt::write(jpeg, mt::jpeg_bytes(stored, 92));
    mt::add_exif(jpeg, 6);
    const auto plain = dir.path / "plain.heic";
    const std::string cmd =
        fmt::format("heif-enc -q 90 -o '{}' '{}' >/dev/null 2>&1", plain.string(), jpeg.string());
    if (std::system(cmd.c_str()) != 0) GTEST_SKIP() << "heif-enc could not encode";
    const std::string turned = with_irot(mt::read(plain), 1);
    ASSERT_FALSE(turned.empty()) << "heif-enc's layout changed";
    const auto heic = dir.path / "portrait.heic";
    mt::write(heic, turned);

    expect_upright(decode_image_bytes(bytes_of(turned), heic), "whole file");
    expect_upright(decode_file_oriented(heic, 224), "indexing");
    expect_upright(decode_image_bytes_at_least(bytes_of(turned), heic, 32, AlphaRule::onto_white), "preview");
    BlurhashCache cache(fs::path(), 10);
    const auto thumb = dir.path / "portrait.thumb.jpg";
    auto made = run_thumbnail_task(heic.string(), thumb.string(), false, std::nullopt, cache);
    ASSERT_TRUE(made) << made.error().message;
    expect_upright(decode_rgb_by_format(bytes_of(mt::read(thumb))), "thumbnail");
}

// ---- RAW files: the camera's large JPEG preview, turned as the camera says ----

// A camera's preview: a JPEG of `img` with its own EXIF block holding a small thumbnail (whose
// end marker comes long before the preview's own end) and no orientation tag.
std::string camera_preview(const DecodedRgb& img, const fs::path& scratch) {
    mt::write(scratch, mt::jpeg_bytes(img, 90));
    mt::add_exif(scratch, 0, mt::jpeg_bytes(mt::picture(160, 120, 4), 60));
    return mt::read(scratch);
}

TEST(RawPreview, TheCamerasLargePreviewIsThePictureTurnedAsTheRawFileSays) {
    mt::TempDir dir;
    const auto up = upright(150, 225);
    auto stored = up;
    apply_exif_orientation(8, stored);  // as the sensor saw it: orientation 6 brings it upright
    // A TIFF-based RAW file (NEF, ARW, DNG): its first directory is a 40-pixel thumbnail with the
    // camera's orientation tag; the preview lies further in.
    auto small = resize_rgb(stored, 40, 27);
    ASSERT_TRUE(small);
    write_tiff(dir.path / "first.tif", *small, 6);
    const std::string tiff_based =
        mt::read(dir.path / "first.tif") + camera_preview(stored, dir.path / "p1.jpg") + std::string(500, 'r');
    // A RAW file with a header of its own (RW2) and no tag the decoder reads: an upright preview.
    const std::string own_header =
        std::string("IIU\0", 4) + std::string(300, 'r') + camera_preview(up, dir.path / "p2.jpg") + std::string(500, 'r');
    for (const auto& [name, bytes] : {std::pair{"DSC_0001.NEF", tiff_based}, std::pair{"P1000001.RW2", own_header}}) {
        const auto photo = dir.path / name;
        mt::write(photo, bytes);
        auto decoded = decode_image_bytes(bytes_of(bytes), photo);
        expect_upright(decoded, std::string(name) + " whole file");
        if (decoded) EXPECT_EQ(decoded->height, 225u) << name << ": the preview's size, not the first directory's";
        BlurhashCache cache(fs::path(), 10);
        const auto thumb = dir.path / (std::string(name) + ".thumb.jpg");
        auto made = run_thumbnail_task(photo.string(), thumb.string(), false, std::nullopt, cache);
        ASSERT_TRUE(made) << name << ": " << made.error().message;
        expect_upright(decode_rgb_by_format(bytes_of(mt::read(thumb))), std::string(name) + " thumbnail");
    }
    // A lossy DNG keeps its sensor data as square baseline JPEG tiles: no tile is the picture.
    const std::string tiled = mt::read(dir.path / "first.tif") + mt::jpeg_bytes(mt::picture(200, 200), 90);
    auto decoded = decode_image_bytes(bytes_of(tiled), dir.path / "IMG_0001.DNG");
    ASSERT_TRUE(decoded) << decoded.error().message;
    EXPECT_EQ((ImageSize{decoded->width, decoded->height}), (ImageSize{27, 40})) << "the first directory, turned";
}

}  // namespace
