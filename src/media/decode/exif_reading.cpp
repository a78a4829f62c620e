// exif_reading: the photo metadata through exiv2, one parse at a time for the process (opening,
// editing and writing back), and what the decoder reads from it: the EXIF orientation and a
// JPEG's usable embedded thumbnail.
#include "media/decode/image_decoder_internal.hpp"

#include <exiv2/exiv2.hpp>

#include <cstring>
#include <fstream>
#include <limits>
#include <mutex>

#include "media/decode/image_decoder_parts.hpp"
#include "media/decode/jpeg_segments.hpp"

namespace qm::media {

using namespace detail;

namespace {

using Bytes = std::span<const std::uint8_t>;

constexpr std::size_t kOrientationProbeBytes = 65'536;
constexpr std::size_t kExifThumbProbeBytes = 262'144;
constexpr std::uint32_t kMinExifThumbSide = 400;

std::vector<std::uint8_t> read_prefix(const fs::path& path, std::size_t limit, bool* ok) {
    std::vector<std::uint8_t> data;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *ok = false;
        return data;
    }
    data.resize(limit);
    in.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(limit));
    data.resize(static_cast<std::size_t>(in.gcount()));
    *ok = !in.bad();
    return data;
}

std::optional<std::int64_t> exif_integer(const Exiv2::ExifData& data, const char* key) {
    try {
        auto it = data.findKey(Exiv2::ExifKey(key));
        if (it == data.end() || it->count() == 0) return std::nullopt;
        const auto type = it->typeId();
        if (type != Exiv2::unsignedByte && type != Exiv2::unsignedShort && type != Exiv2::unsignedLong) return std::nullopt;
        return static_cast<std::int64_t>(it->toLong(0));
    } catch (...) {
        return std::nullopt;
    }
}

// The XMP parser registers every namespace it meets in a table shared by the process, and
// exiv2's own lock covers only part of that: photos read on several threads at once came
// back unreadable ("No prefix registered for namespace"). Parsing a header takes well
// under a millisecond, so taking turns costs the indexing nothing it would notice.
std::mutex& metadata_turn() {
    static std::mutex parsing;
    return parsing;
}

}  // namespace

std::optional<std::string> edit_image_metadata(Bytes bytes, const std::function<void(Exiv2::Image&)>& edit) {
    if (bytes.empty()) return std::nullopt;
    init_image_codecs();
    const std::lock_guard turn(metadata_turn());
    try {
        auto image = Exiv2::ImageFactory::open(bytes.data(), static_cast<long>(bytes.size()));
        if (image.get() == nullptr) return std::nullopt;
        image->readMetadata();
        edit(*image);
        image->writeMetadata();
        Exiv2::BasicIo& io = image->io();
        if (io.open() != 0) return std::nullopt;
        io.seek(0, Exiv2::BasicIo::beg);
        Exiv2::DataBuf buf = io.read(static_cast<long>(io.size()));
        io.close();
        return std::string(reinterpret_cast<const char*>(buf.pData_), static_cast<std::size_t>(buf.size_));
    } catch (...) {
        return std::nullopt;
    }
}

std::unique_ptr<Exiv2::Image> open_image_metadata(Bytes bytes) {
    if (bytes.empty()) return nullptr;
    // A file of ISO boxes (HEIF) goes to exiv2's QuickTime reader, which counts through the size
    // its first box claims, past the end of the file: a damaged photo of a few bytes held the
    // one metadata turn for minutes, or took gigabytes. Its EXIF is read by our own box reader.
    if (bytes.size() >= 8 && std::memcmp(bytes.data() + 4, "ftyp", 4) == 0) return nullptr;
    init_image_codecs();
    const std::lock_guard turn(metadata_turn());
    // exiv2 throws on malformed data and logs to stderr by default; both are contained here.
    try {
        auto image = Exiv2::ImageFactory::open(bytes.data(), static_cast<long>(bytes.size()));
        if (image.get() == nullptr) return nullptr;
        image->readMetadata();
        return std::unique_ptr<Exiv2::Image>(image.release());
    } catch (...) {
        return nullptr;
    }
}

std::optional<std::uint32_t> read_exif_orientation_bytes(Bytes bytes) {
    // A JPEG keeps its EXIF in an APP1 "Exif" segment only: without one there is nothing to
    // parse, and exiv2 (one parse at a time for the process) is spared.
    if (bytes.size() >= 2 && bytes[0] == 0xFF && bytes[1] == 0xD8 && !find_exif_tiff_offset(bytes)) return std::nullopt;
    auto image = open_image_metadata(bytes);
    if (!image) return std::nullopt;
    try {
        auto v = exif_integer(image->exifData(), "Exif.Image.Orientation");
        if (!v || *v < 0 || *v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
        return static_cast<std::uint32_t>(*v);
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<std::uint32_t> read_exif_orientation(const fs::path& path) {
    bool ok = true;
    auto data = read_prefix(path, kOrientationProbeBytes, &ok);
    if (!ok || data.empty()) return std::nullopt;
    if (auto o = read_exif_orientation_bytes(data)) return o;
    // libtiff writes a file's directory, the tag with it, after the pixels: in any TIFF larger
    // than the prefix it lies out of reach, and a portrait scan showed on its side. libtiff's
    // header read follows the directory offset instead of reading the whole file.
    if (sniff_image_format(std::span(data).first(std::min<std::size_t>(12, data.size()))) != "tiff") return std::nullopt;
    init_image_codecs();
    VipsRef header(vips_image_new_from_file(path.c_str(), "access", VIPS_ACCESS_SEQUENTIAL, nullptr));
    std::optional<std::uint32_t> orientation;
    int value = 0;
    if (header.get() != nullptr && vips_image_get_typeof(header.get(), VIPS_META_ORIENTATION) != 0 &&
        vips_image_get_int(header.get(), VIPS_META_ORIENTATION, &value) == 0 && value >= 1)
        orientation = static_cast<std::uint32_t>(value);
    vips_error_clear();
    return orientation;
}

std::optional<std::size_t> find_exif_tiff_offset(Bytes b) {
    static constexpr std::uint8_t kExif[] = {'E', 'x', 'i', 'f', 0, 0};
    const auto app1 = find_jpeg_segment(b, [](const JpegSegment& s) {
        return s.marker == 0xE1 && s.payload.size() >= sizeof kExif && std::memcmp(s.payload.data(), kExif, sizeof kExif) == 0;
    });
    if (!app1) return std::nullopt;
    return app1->at + 4 + sizeof kExif;
}

namespace {

// An APP2 "ICC_PROFILE" segment before the scan: the photo's numbers are in that profile's space.
bool jpeg_has_icc_profile(Bytes b) {
    static constexpr char kIcc[] = "ICC_PROFILE";  // with its closing zero, as stored
    return find_jpeg_segment(b, [](const JpegSegment& s) {
               return s.marker == 0xE2 && s.payload.size() >= sizeof kIcc &&
                      std::memcmp(s.payload.data(), kIcc, sizeof kIcc) == 0;
           }).has_value();
}

}  // namespace

JpegExif read_jpeg_exif(Bytes data) {
    if (data.size() < 4 || data[0] != 0xFF || data[1] != 0xD8) return {};
    if (!find_exif_tiff_offset(data)) return {};  // no Exif segment: no orientation and no embedded thumbnail
    auto image = open_image_metadata(data);
    if (!image) return {};
    return jpeg_exif_of(image->exifData(), data);
}

std::optional<std::uint32_t> exif_orientation_of(const Exiv2::ExifData& exif) {
    try {
        auto v = exif_integer(exif, "Exif.Image.Orientation");
        if (!v || *v < 0 || *v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
        return static_cast<std::uint32_t>(*v);
    } catch (...) {
        return std::nullopt;
    }
}

JpegExif jpeg_exif_of(const Exiv2::ExifData& exif, Bytes data) {
    JpegExif out;
    if (data.size() < 4 || data[0] != 0xFF || data[1] != 0xD8) return out;
    auto tiff = find_exif_tiff_offset(data);
    if (!tiff) return out;
    std::optional<std::int64_t> offset, length;
    try {
        if (auto o = exif_integer(exif, "Exif.Image.Orientation");
            o && *o >= 0 && *o <= std::numeric_limits<std::uint32_t>::max())
            out.orientation = static_cast<std::uint32_t>(*o);
        offset = exif_integer(exif, "Exif.Thumbnail.JPEGInterchangeFormat");
        length = exif_integer(exif, "Exif.Thumbnail.JPEGInterchangeFormatLength");
    } catch (...) {
        return out;
    }
    // The embedded thumbnail would need turning.
    if (out.orientation && *out.orientation != 1) return out;
    // The camera writes its embedded thumbnail in the photo's colour space but without the
    // profile, which only the photo carries: shown as it is, a Display P3 phone photo's thumbnail
    // came out dull.
    if (jpeg_has_icc_profile(data)) return out;
    if (!offset || !length || *length <= 0 || *offset < 0) return out;
    const auto start = static_cast<std::uint64_t>(*tiff) + static_cast<std::uint64_t>(*offset);
    const auto end = start + static_cast<std::uint64_t>(*length);
    if (end > data.size()) return out;
    Bytes thumb(data.data() + start, static_cast<std::size_t>(*length));
    if (thumb.size() < 4 || thumb[0] != 0xFF || thumb[1] != 0xD8 || thumb[thumb.size() - 2] != 0xFF ||
        thumb[thumb.size() - 1] != 0xD9)
        return out;
    auto size = jpeg_frame_size(thumb);
    if (!size || std::max(size->width, size->height) < kMinExifThumbSide) return out;
    out.thumbnail = ExifThumbnail{{thumb.begin(), thumb.end()}, size->width, size->height};
    return out;
}

std::optional<ExifThumbnail> read_exif_thumbnail(const fs::path& path) {
    bool ok = true;
    auto data = read_prefix(path, kExifThumbProbeBytes, &ok);
    if (!ok) return std::nullopt;
    return read_jpeg_exif(data).thumbnail;
}

}  // namespace qm::media
