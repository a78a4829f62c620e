/*
 * Turns a JPEG or PNG photo by a quarter and writes it back in place. rotate_photo_file picks the
 * path by file extension, reads the file whole, and writes only after rotated_jpeg or rotated_png
 * has returned complete new content in memory. The JPEG path changes the orientation value alone,
 * patched where find_orientation_entry locates it or else set through exiv2; the PNG path turns
 * the pixels. turned_orientation works out the new JPEG value from the kPose table.
 */
#include "media/decode/photo_rotation.hpp"

#include <png.h>
#include <sys/stat.h>

#include <exiv2/exiv2.hpp>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "media/decode/image_decoder_internal.hpp"
#include "media/decode/jpeg_segments.hpp"
#include "platform/file_io.hpp"

namespace qm::media {
namespace {

using Bytes = std::span<const std::uint8_t>;

// Each orientation as (mirrored first, then k quarter turns clockwise).
struct Pose {
    // 1 when the picture is flipped before it is turned, otherwise 0.
    int mirrored;
    int turns;
};
// Indexed by the orientation value itself; slot 0 is filler equal to 1, the upright pose. Values 1
// to 8 cover each pairing of mirrored and turns exactly once, which turned_orientation relies on.
constexpr std::array<Pose, 9> kPose = {{{0, 0}, {0, 0}, {1, 0}, {0, 2}, {1, 2}, {1, 3}, {0, 1}, {1, 1}, {0, 3}}};

std::uint16_t read_be16(Bytes b, std::size_t at) { return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]); }

// Reads numbers in the byte order of the TIFF block. It does no bounds checks, so entry_in_tiff
// tests the size before each read.
struct TiffReader {
    Bytes b;
    bool le;
    std::uint16_t u16(std::size_t at) const {
        return le ? static_cast<std::uint16_t>(b[at] | b[at + 1] << 8) : read_be16(b, at);
    }
    std::uint32_t u32(std::size_t at) const {
        return le ? (std::uint32_t{b[at]} | std::uint32_t{b[at + 1]} << 8 | std::uint32_t{b[at + 2]} << 16 |
                     std::uint32_t{b[at + 3]} << 24)
                  : (std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 | std::uint32_t{b[at + 2]} << 8 |
                     std::uint32_t{b[at + 3]});
    }
};

// The entry inside one Exif segment's TIFF structure (`tiff` holds only that structure).
std::optional<OrientationEntry> entry_in_tiff(Bytes tiff, std::size_t base) {
    if (tiff.size() < 8) return std::nullopt;
    bool le;
    if (tiff[0] == 'I' && tiff[1] == 'I') le = true;
    else if (tiff[0] == 'M' && tiff[1] == 'M') le = false;
    else return std::nullopt;
    const TiffReader r{tiff, le};
    if (r.u16(2) != 42) return std::nullopt;
    // Held in 64 bits so that adding to a large offset such as 0xFFFFFFFF cannot wrap round and
    // pass the size checks.
    const std::uint64_t ifd = r.u32(4);
    if (ifd + 2 > tiff.size()) return std::nullopt;
    const std::uint16_t count = r.u16(ifd);
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint64_t e = ifd + 2 + 12ull * i;
        // An entry count larger than the data ends the search at the first entry that does not
        // fit.
        if (e + 12 > tiff.size()) return std::nullopt;
        if (r.u16(e) != 0x0112) continue;
        // Only a SHORT of count 1 keeps its value in the entry itself; anything else is rewritten
        // by exiv2 rather than patched here.
        if (r.u16(e + 2) != 3 || r.u32(e + 4) != 1) return std::nullopt;
        // An entry is tag (2 bytes), type (2), count (4), then the value, hence the 8. With the
        // TIFF block at file offset 12 and the entry at 10 within it, the value lies at 30.
        return OrientationEntry{base + e + 8, le, r.u16(e + 8)};
    }
    return std::nullopt;
}

// Overwrites two bytes and leaves the length alone, so no other offset in the file moves. Value 6
// is written as 06 00 in little-endian order and 00 06 in big-endian.
void put_value(std::string& bytes, const OrientationEntry& at, std::uint16_t value) {
    bytes[at.value_offset] = static_cast<char>(at.little_endian ? value & 0xFF : value >> 8);
    bytes[at.value_offset + 1] = static_cast<char>(at.little_endian ? value >> 8 : value & 0xFF);
}

// A view, not a copy: the string must outlive it and stay unchanged meanwhile.
Bytes as_bytes(const std::string& s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

std::string lowercase_extension(const std::filesystem::path& path) {
    std::string ext = path.extension().string();
    if (!ext.empty()) ext.erase(0, 1);
    // tolower needs a value in unsigned char range, so the lambda takes one; a negative char would
    // be undefined behaviour.
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return ext;
}

Result<std::string> rotated_jpeg(const std::string& file, TurnDirection turn) {
    const Bytes bytes = as_bytes(file);
    if (bytes.size() < 4 || bytes[0] != 0xFF || bytes[1] != 0xD8) return fail("Not a valid JPEG file");
    const auto frame = jpeg_frame_size(bytes);
    if (!frame) return fail("Not a valid JPEG file");
    if (auto cap = check_pixel_cap(frame->width, frame->height); !cap) return std::unexpected(cap.error());
    if (const auto entry = find_orientation_entry(bytes)) {
        // The patch goes into a copy, since `bytes` and the entry found in it describe the
        // original.
        std::string out = file;
        put_value(out, *entry, turned_orientation(entry->value, turn));
        return out;
    }
    // Reached when there is no entry to patch in place. An orientation read in some other way
    // still counts as the starting point; with none, the photo is taken as upright.
    const std::uint16_t stored = static_cast<std::uint16_t>(read_exif_orientation_bytes(bytes).value_or(1));
    const std::uint16_t next = turned_orientation(stored, turn);
    auto out = edit_image_metadata(bytes, [&](Exiv2::Image& image) {
        image.exifData()["Exif.Image.Orientation"] = next;
    });
    if (!out) return fail("无法写入照片的方向信息");
    return std::move(*out);
}

// `type` must have at least four characters, as memcmp reads four.
bool has_chunk(Bytes png, std::string_view type) {
    // Chunks: length, type, data, CRC, after the 8-byte signature.
    std::size_t at = 8;
    while (at + 8 <= png.size()) {
        const std::uint64_t len = std::uint64_t{png[at]} << 24 | png[at + 1] << 16 | png[at + 2] << 8 | png[at + 3];
        if (std::memcmp(png.data() + at + 4, type.data(), 4) == 0) return true;
        // The 12 covers length, type and CRC, so a first chunk with 13 data bytes leads from 8 to
        // 33. A length past the end of the file stops the loop.
        at += 12 + len;
    }
    return false;
}

Result<std::string> rotated_png(const std::string& file, TurnDirection turn) {
    const Bytes bytes = as_bytes(file);
    if (has_chunk(bytes, "acTL")) return fail("动画 PNG 不能旋转");
    png_image in{};
    in.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&in, bytes.data(), bytes.size()))
        return fail("Failed to open image: {}", in.message);
    // This flag marks 16-bit input, whose samples would be cut to 8 bits below. From here until
    // png_image_finish_read, which releases the read state itself, each early return has to call
    // png_image_free.
    if ((in.format & PNG_FORMAT_FLAG_LINEAR) != 0) {
        png_image_free(&in);
        return fail("16 位 PNG 不能无损旋转");
    }
    if (auto cap = check_pixel_cap(in.width, in.height); !cap) {
        png_image_free(&in);
        return std::unexpected(cap.error());
    }
    const bool alpha = (in.format & PNG_FORMAT_FLAG_ALPHA) != 0;
    // Must be set before PNG_IMAGE_SIZE, which computes the buffer size from it. Grey and palette
    // images are expanded to RGB or RGBA.
    in.format = alpha ? PNG_FORMAT_RGBA : PNG_FORMAT_RGB;
    std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(in));
    if (!png_image_finish_read(&in, nullptr, pixels.data(), 0, nullptr)) return fail("Failed to open image: {}", in.message);
    std::uint32_t w = in.width, h = in.height;

    // The picture as it is shown, then the turn: the new file says orientation 1.
    auto metadata = open_image_metadata(bytes);
    Exiv2::ExifData exif;
    Exiv2::XmpData xmp;
    Exiv2::IptcData iptc;
    if (metadata) {
        exif = metadata->exifData();
        xmp = metadata->xmpData();
        iptc = metadata->iptcData();
    }
    const auto stored = read_exif_orientation_bytes(bytes).value_or(1);
    apply_exif_orientation(stored, pixels, w, h);
    // In kPose, 6 is one clockwise turn and 8 is three, which equals one counter-clockwise. The
    // stored orientation has to be applied first, so that the turn acts on the picture as
    // displayed.
    apply_exif_orientation(turn == TurnDirection::right ? 6 : 8, pixels, w, h);

    png_image out{};
    out.version = PNG_IMAGE_VERSION;
    // Uses w and h, not the input's sides, because a quarter turn swaps them: 400 × 300 becomes
    // 300 × 400.
    out.width = w;
    out.height = h;
    out.format = in.format;
    png_alloc_size_t size = 0;
    // With a null buffer libpng only reports the size needed; the second call writes, and `size`
    // then holds the length used.
    if (!png_image_write_to_memory(&out, nullptr, &size, 0, pixels.data(), 0, nullptr))
        return fail("Failed to save rotated image: {}", out.message);
    std::string encoded(size, '\0');
    if (!png_image_write_to_memory(&out, encoded.data(), &size, 0, pixels.data(), 0, nullptr))
        return fail("Failed to save rotated image: {}", out.message);
    encoded.resize(size);
    if (exif.empty() && xmp.empty() && iptc.empty()) return encoded;
    // The pixels are already upright, so keeping the old value would make viewers turn the picture
    // again. Without the tag none is added.
    if (exif.findKey(Exiv2::ExifKey("Exif.Image.Orientation")) != exif.end())
        exif["Exif.Image.Orientation"] = static_cast<std::uint16_t>(1);
    auto carried = edit_image_metadata(as_bytes(encoded), [&](Exiv2::Image& image) {
        image.setExifData(exif);
        image.setXmpData(xmp);
        image.setIptcData(iptc);
    });
    if (!carried) return fail("Failed to save rotated image: 无法保留照片的元数据");
    return std::move(*carried);
}

}  // namespace

Result<TurnDirection> turn_direction(std::string_view text) {
    if (text == "left") return TurnDirection::left;
    if (text == "right") return TurnDirection::right;
    return fail(ErrorCode::invalid_argument, "旋转方向只能是 left 或 right: {}", text);
}

// Left counts as three clockwise turns, which keeps the sum from going negative. Turning 6 (one
// turn) right gives two turns, which is 3; turning 2 (mirrored, none) left gives mirrored with
// three, which is 5.
std::uint16_t turned_orientation(std::uint32_t stored, TurnDirection turn) {
    const Pose from = stored >= 1 && stored <= 8 ? kPose[stored] : kPose[1];
    const int turns = (from.turns + (turn == TurnDirection::right ? 1 : 3)) % 4;
    for (std::uint16_t o = 1; o <= 8; ++o)
        if (kPose[o].mirrored == from.mirrored && kPose[o].turns == turns) return o;
    return 1;
}

std::optional<OrientationEntry> find_orientation_entry(Bytes jpeg) {
    // Only a whole segment is patched: a cut one ends the search, as the file ends inside it.
    std::optional<OrientationEntry> entry;
    (void)find_jpeg_segment(jpeg, [&](const JpegSegment& s) {
        if (s.cut) return true;
        if (s.marker != 0xE1 || s.payload.size() < 6 || std::memcmp(s.payload.data(), "Exif\0\0", 6) != 0) return false;
        // Skips marker (2 bytes), length (2) and the "Exif" header (6): a segment at offset 2 has
        // its TIFF block at 12.
        const std::size_t tiff = s.at + 10;
        entry = entry_in_tiff(s.payload.subspan(6), tiff);
        // An Exif segment without a usable entry does not end the search; a later one may still
        // have it.
        return entry.has_value();
    });
    return entry;
}

Result<void> rotate_photo_file(const std::filesystem::path& path, TurnDirection turn) {
    const std::string ext = lowercase_extension(path);
    const bool jpeg = ext == "jpg" || ext == "jpeg";
    if (!jpeg && ext != "png") {
        if (ext == "heic" || ext == "heif")
            return fail(ErrorCode::invalid_argument, "HEIF 照片不能旋转（其显示不使用 EXIF 方向）: {}", path.string());
        return fail(ErrorCode::invalid_argument, "不支持旋转此格式的照片（重写会丢失数据）: {}", path.string());
    }
    // Taken for the file's mode, which is handed to the atomic write so that the replacement keeps
    // its permissions.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return fail("Failed to open file: {}", std::strerror(errno));
    // The guard runs before the file is loaded, so a refused photo is not read into memory here.
    if (auto guard = decode_guard_check(path); !guard) return std::unexpected(guard.error());
    auto file = platform::read_file(path);
    if (!file) return fail("Failed to read file: {}", file.error().message);
    auto turned = jpeg ? rotated_jpeg(*file, turn) : rotated_png(*file, turn);
    if (!turned) return std::unexpected(turned.error());
    if (auto w = platform::write_file_atomic(path, *turned, st.st_mode & 07777); !w)
        return fail("Failed to write file: {}", w.error().message);
    return {};
}

}  // namespace qm::media
