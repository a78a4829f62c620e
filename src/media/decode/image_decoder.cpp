#include "media/decode/image_decoder_internal.hpp"

#include <csetjmp>
#include <cstdio>

#include <jpeglib.h>
#include <vips/vips.h>
#include <vips/vector.h>

#include <exiv2/exiv2.hpp>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include "core/log/logger.hpp"
#include "media/decode/jpeg_segments.hpp"
#include "media/decode/resampler.hpp"

namespace qm::media {

namespace {

constexpr std::string_view kLog = "quillmere_lib::media::thumbnail_task";

constexpr std::size_t kOrientationProbeBytes = 65'536;
constexpr std::size_t kExifThumbProbeBytes = 262'144;
constexpr std::uint32_t kMinExifThumbSide = 400;

using Bytes = std::span<const std::uint8_t>;

struct VipsRef {
    VipsImage* image = nullptr;
    VipsRef() = default;
    explicit VipsRef(VipsImage* im) : image(im) {}
    VipsRef(const VipsRef&) = delete;
    VipsRef& operator=(const VipsRef&) = delete;
    VipsRef(VipsRef&& other) noexcept : image(std::exchange(other.image, nullptr)) {}
    ~VipsRef() {
        if (image != nullptr) g_object_unref(image);
    }
    void reset(VipsImage* next) {
        if (image != nullptr) g_object_unref(image);
        image = next;
    }
    VipsImage* get() const { return image; }
};

std::string take_vips_error() {
    std::string text = vips_error_buffer();
    vips_error_clear();
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text.empty() ? std::string("unknown libvips error") : text;
}

Result<void> check_header(VipsImage* image) {
    return check_pixel_cap(static_cast<std::uint64_t>(vips_image_get_width(image)),
                           static_cast<std::uint64_t>(vips_image_get_height(image)));
}

// The pixels of a pipeline, worked out on the calling thread a strip at a time from the top,
// the order sequential loading expects. libvips' own sinks would hand the work to its set of
// worker threads, which can give a task to a worker that is just leaving after 15 s idle: the
// task never runs, the caller waits for ever, and the worker's freed memory is written to.
Result<std::vector<std::uint8_t>> read_pixels(VipsImage* image) {
    if (vips_image_pio_input(image) != 0) return fail_text(take_vips_error());
    const int width = vips_image_get_width(image);
    const int height = vips_image_get_height(image);
    const auto line = static_cast<std::size_t>(VIPS_IMAGE_SIZEOF_LINE(image));
    std::vector<std::uint8_t> pixels;
    VipsRegion* region = vips_region_new(image);
    if (region == nullptr) return fail_text(take_vips_error());
    int tile_width = 0, tile_height = 0, strip = 0;
    vips_get_tile_size(image, &tile_width, &tile_height, &strip);
    strip = std::max(strip, 1);
    for (int top = 0; top < height; top += strip) {
        VipsRect rows{0, top, width, std::min(strip, height - top)};
        if (vips_region_prepare(region, &rows) != 0) {
            g_object_unref(region);
            return fail_text(take_vips_error());
        }
        // Sized once the first rows have decoded: a header may state a size (hundreds of MB
        // within the cap) that a truncated file never delivers.
        if (pixels.empty()) pixels.resize(line * static_cast<std::size_t>(height));
        for (int y = top; y < top + rows.height; ++y)
            std::memcpy(pixels.data() + static_cast<std::size_t>(y) * line, VIPS_REGION_ADDR(region, 0, y), line);
    }
    g_object_unref(region);
    // A load that succeeded may still have left text in the buffer (libheif's seek past the
    // end); the next failure would report it as its own.
    vips_error_clear();
    return pixels;
}

// Transparent pixels composited onto white: out = alpha × colour + (1 − alpha) × white, in the
// image's own sample range (65535 for 16-bit samples, else 255).
Result<void> flatten_onto_white(VipsRef& im) {
    const double white = vips_image_get_format(im.get()) == VIPS_FORMAT_USHORT ? 65535.0 : 255.0;
    VipsArrayDouble* background = vips_array_double_newv(1, white);
    VipsImage* next = nullptr;
    const int failed = vips_flatten(im.get(), &next, "background", background, "max_alpha", white, nullptr);
    vips_area_unref(VIPS_AREA(background));
    if (failed != 0) return fail_text(take_vips_error());
    im.reset(next);
    return {};
}

// An image with an embedded colour profile (Display P3 from phones, Adobe RGB from cameras and
// editors, a press profile in a CMYK file) holds numbers in that profile's space; read as sRGB
// they show dull or shifted colours. Converted once to sRGB here, the space every thumbnail,
// preview and model input is taken to be in. A profile lcms cannot use leaves the numbers as
// they are: the photo still shows, as it did before profiles were read.
void convert_embedded_profile(VipsRef& im) {
    if (vips_image_get_typeof(im.get(), VIPS_META_ICC_NAME) == 0) return;
    const VipsBandFormat format = vips_image_get_format(im.get());
    if (format != VIPS_FORMAT_UCHAR && format != VIPS_FORMAT_USHORT) return;
    // The transform passes an alpha channel through as it is: 16-bit samples stay 16-bit, so the
    // alpha keeps its range and is scaled down with the colours afterwards (clipped to 8 bits, a
    // half-transparent pixel came out opaque).
    VipsImage* next = nullptr;
    if (vips_icc_transform(im.get(), &next, "srgb", "embedded", TRUE, "intent", VIPS_INTENT_RELATIVE, "depth",
                           format == VIPS_FORMAT_USHORT ? 16 : 8, nullptr) != 0) {
        vips_error_clear();
        return;
    }
    im.reset(next);
}

// The alpha band of an image that has one, as 8-bit samples (16-bit ones keep their high byte).
Result<VipsRef> alpha_band_of(VipsRef& im) {
    VipsImage* band = nullptr;
    if (vips_extract_band(im.get(), &band, vips_image_get_bands(im.get()) - 1, nullptr) != 0)
        return fail_text(take_vips_error());
    VipsRef out(band);
    if (vips_image_get_format(out.get()) == VIPS_FORMAT_USHORT) {
        VipsImage* high = nullptr;
        if (vips_rshift_const1(out.get(), &high, 8, nullptr) != 0) return fail_text(take_vips_error());
        out.reset(high);
    }
    if (vips_image_get_format(out.get()) != VIPS_FORMAT_UCHAR) {
        VipsImage* cast = nullptr;
        if (vips_cast_uchar(out.get(), &cast, nullptr) != 0) return fail_text(take_vips_error());
        out.reset(cast);
    }
    return out;
}

// Splits the pixels of three colour bands and an alpha band, the colours packed in place (a
// large picture is not held twice); the alpha goes when it is opaque everywhere, so such a
// picture is shown exactly as one without alpha.
void split_alpha(std::vector<std::uint8_t>& rgba, DecodedRgb& out) {
    const std::size_t n = rgba.size() / 4;
    out.alpha.resize(n);
    bool opaque = true;
    for (std::size_t i = 0; i < n; ++i) {
        out.alpha[i] = rgba[i * 4 + 3];
        opaque = opaque && out.alpha[i] == 255;
        std::memmove(&rgba[i * 3], &rgba[i * 4], 3);  // the write never passes the read
    }
    rgba.resize(n * 3);
    out.pixels = std::move(rgba);
    if (opaque) out.alpha = {};
}

// Any decoded image as 8-bit sRGB with three bands, copied out of libvips; an alpha channel is
// dropped or composited onto white as `alpha` says, and then also kept beside the colours. The
// colours and the alpha come out of one pipeline in one pass: a sequential loader is read once.
Result<DecodedRgb> to_rgb(VipsRef& im, AlphaRule alpha) {
    convert_embedded_profile(im);
    VipsImage* next = nullptr;
    const auto interpretation = vips_image_get_interpretation(im.get());
    if (interpretation != VIPS_INTERPRETATION_sRGB || vips_image_get_format(im.get()) != VIPS_FORMAT_UCHAR) {
        if (vips_colourspace(im.get(), &next, VIPS_INTERPRETATION_sRGB, nullptr) != 0) return fail_text(take_vips_error());
        im.reset(next);
    }
    std::optional<VipsRef> kept_alpha;
    if (alpha == AlphaRule::onto_white && vips_image_hasalpha(im.get())) {
        auto band = alpha_band_of(im);
        if (!band) return std::unexpected(band.error());
        kept_alpha.emplace(std::move(*band));
        if (auto flat = flatten_onto_white(im); !flat) return std::unexpected(flat.error());
    }
    const int bands = vips_image_get_bands(im.get());
    if (bands > 3) {
        if (vips_extract_band(im.get(), &next, 0, "n", 3, nullptr) != 0) return fail_text(take_vips_error());
        im.reset(next);
    } else if (bands < 3) {
        VipsImage* first = nullptr;
        if (vips_extract_band(im.get(), &first, 0, nullptr) != 0) return fail_text(take_vips_error());
        VipsRef grey(first);
        VipsImage* parts[3] = {grey.get(), grey.get(), grey.get()};
        if (vips_bandjoin(parts, &next, 3, nullptr) != 0) return fail_text(take_vips_error());
        im.reset(next);
    }
    if (vips_image_get_format(im.get()) != VIPS_FORMAT_UCHAR) {
        if (vips_cast_uchar(im.get(), &next, nullptr) != 0) return fail_text(take_vips_error());
        im.reset(next);
    }
    if (kept_alpha) {
        if (vips_bandjoin2(im.get(), kept_alpha->get(), &next, nullptr) != 0) return fail_text(take_vips_error());
        im.reset(next);
    }
    auto pixels = read_pixels(im.get());
    if (!pixels) return std::unexpected(pixels.error());
    DecodedRgb out;
    out.width = static_cast<std::uint32_t>(vips_image_get_width(im.get()));
    out.height = static_cast<std::uint32_t>(vips_image_get_height(im.get()));
    const std::size_t samples = kept_alpha ? 4 : 3;
    if (pixels->size() != std::size_t{out.width} * out.height * samples) return fail("decoded buffer has the wrong size");
    if (kept_alpha) split_alpha(*pixels, out);
    else out.pixels = std::move(*pixels);
    return out;
}

Result<DecodedRgb> vips_decode_buffer(Bytes bytes, AlphaRule alpha) {
    init_image_codecs();
    VipsRef im(vips_image_new_from_buffer(bytes.data(), bytes.size(), "", "access", VIPS_ACCESS_SEQUENTIAL, "fail_on",
                                          VIPS_FAIL_ON_ERROR, nullptr));
    if (im.get() == nullptr) return fail_text(take_vips_error());
    if (auto cap = check_header(im.get()); !cap) return std::unexpected(cap.error());
    return to_rgb(im, alpha);
}

// ---- JPEG: libjpeg first, libvips' loader on the same bytes second ----

// Everything libjpeg writes to lives here, outside the frame its error exit jumps out of, so no
// destructor is skipped.
struct Decompression {
    jpeg_decompress_struct info{};
    struct Error {
        jpeg_error_mgr manager;  // first: libjpeg hands back a pointer to it
        std::jmp_buf jump;
        char message[JMSG_LENGTH_MAX];
        bool warned;  // a corrupt-data warning (premature end among them)
    } error{};
    bool created = false;
    std::vector<std::uint8_t> icc;  // the embedded colour profile, empty without one
    ~Decompression() {
        if (created) jpeg_destroy_decompress(&info);
    }
};

[[noreturn]] void jpeg_jump_out(j_common_ptr info) {
    auto* error = reinterpret_cast<Decompression::Error*>(info->err);
    info->err->format_message(info, error->message);
    std::longjmp(error->jump, 1);
}

// Warnings count as failure: a truncated file would otherwise give a grey lower half.
void jpeg_note_warning(j_common_ptr info, int level) {
    if (level >= 0) return;
    auto* error = reinterpret_cast<Decompression::Error*>(info->err);
    if (!error->warned) info->err->format_message(info, error->message);
    error->warned = true;
}

enum class JpegStage { header, decode };
struct JpegFailure {
    JpegStage stage;
    std::string message;
    bool too_large = false;
};

// Decodes at 1/`denom` (1, 2, 4 or 8) on the calling thread to RGB.
std::expected<DecodedRgb, JpegFailure> libjpeg_decode(Bytes bytes, unsigned denom, DecodedRgb* out,
                                                      Decompression* d) {
    d->info.err = jpeg_std_error(&d->error.manager);
    d->error.manager.error_exit = jpeg_jump_out;
    d->error.manager.emit_message = jpeg_note_warning;
    d->error.manager.output_message = [](j_common_ptr) {};
    volatile JpegStage stage = JpegStage::header;
    if (setjmp(d->error.jump) != 0) return std::unexpected(JpegFailure{stage, d->error.message});
    jpeg_create_decompress(&d->info);
    d->created = true;
    jpeg_mem_src(&d->info, bytes.data(), static_cast<unsigned long>(bytes.size()));
    jpeg_save_markers(&d->info, JPEG_APP0 + 2, 0xFFFF);
    if (jpeg_read_header(&d->info, TRUE) != JPEG_HEADER_OK) return std::unexpected(JpegFailure{stage, "no image"});
    {
        // A broken profile is only a warning of libjpeg's; the pixels are still good.
        const bool warned = d->error.warned;
        JOCTET* icc = nullptr;
        unsigned int icc_length = 0;
        if (jpeg_read_icc_profile(&d->info, &icc, &icc_length) && icc != nullptr) d->icc.assign(icc, icc + icc_length);
        std::free(icc);
        d->error.warned = warned;
    }
    if (auto cap = check_pixel_cap(d->info.image_width, d->info.image_height); !cap)
        return std::unexpected(JpegFailure{stage, cap.error().message, true});
    stage = JpegStage::decode;
    d->info.out_color_space = JCS_RGB;
    d->info.scale_num = 1;
    d->info.scale_denom = denom;
    jpeg_start_decompress(&d->info);
    if (d->info.output_components != 3) return std::unexpected(JpegFailure{stage, "not RGB output"});
    out->width = d->info.output_width;
    out->height = d->info.output_height;
    const std::size_t row = std::size_t{out->width} * 3;
    out->pixels.resize(row * out->height);
    while (d->info.output_scanline < d->info.output_height) {
        JSAMPROW line = out->pixels.data() + row * d->info.output_scanline;
        jpeg_read_scanlines(&d->info, &line, 1);
        if (d->error.warned) return std::unexpected(JpegFailure{stage, d->error.message});
    }
    jpeg_finish_decompress(&d->info);
    if (d->error.warned) return std::unexpected(JpegFailure{stage, d->error.message});
    return std::move(*out);
}

Result<DecodedRgb> vips_decode_jpeg(Bytes bytes, unsigned shrink, AlphaRule alpha) {
    init_image_codecs();
    VipsImage* raw = nullptr;
    if (vips_jpegload_buffer(const_cast<std::uint8_t*>(bytes.data()), bytes.size(), &raw, "shrink",
                             static_cast<int>(shrink), "access", VIPS_ACCESS_SEQUENTIAL, "fail_on", VIPS_FAIL_ON_ERROR,
                             nullptr) != 0)
        return fail_text(take_vips_error());
    VipsRef im(raw);
    if (auto cap = check_pixel_cap(std::uint64_t{shrink} * static_cast<std::uint64_t>(vips_image_get_width(raw)),
                                   std::uint64_t{shrink} * static_cast<std::uint64_t>(vips_image_get_height(raw)));
        !cap)
        return std::unexpected(cap.error());
    return to_rgb(im, alpha);
}

// libjpeg's pixels through the same profile conversion as libvips' own decodes.
void convert_rgb_profile(DecodedRgb& rgb, const std::vector<std::uint8_t>& icc) {
    init_image_codecs();
    VipsRef raw(vips_image_new_from_memory(rgb.pixels.data(), rgb.pixels.size(), static_cast<int>(rgb.width),
                                           static_cast<int>(rgb.height), 3, VIPS_FORMAT_UCHAR));
    VipsImage* tagged = nullptr;
    if (raw.get() == nullptr ||
        vips_copy(raw.get(), &tagged, "interpretation", VIPS_INTERPRETATION_sRGB, nullptr) != 0) {
        vips_error_clear();
        return;
    }
    VipsRef im(tagged);
    vips_image_set_blob_copy(im.get(), VIPS_META_ICC_NAME, icc.data(), icc.size());
    convert_embedded_profile(im);
    if (vips_image_get_bands(im.get()) != 3 || vips_image_get_format(im.get()) != VIPS_FORMAT_UCHAR) return;
    auto converted = read_pixels(im.get());
    // The pipeline reads from `rgb`'s buffer: it goes before that buffer is replaced.
    im.reset(nullptr);
    raw.reset(nullptr);
    if (!converted || converted->size() != rgb.pixels.size()) {
        vips_error_clear();
        return;
    }
    rgb.pixels = std::move(*converted);
}

// The chain of both decoders; the cap refusal (invalid_argument) stops it at once.
Result<DecodedRgb> decode_jpeg_chain(Bytes bytes, unsigned shrink, AlphaRule alpha) {
    std::string first;
    {
        DecodedRgb out;
        Decompression d;
        auto decoded = libjpeg_decode(bytes, shrink, &out, &d);
        if (decoded) {
            if (!d.icc.empty()) convert_rgb_profile(*decoded, d.icc);
            return std::move(*decoded);
        }
        if (decoded.error().too_large) return fail(ErrorCode::invalid_argument, "{}", decoded.error().message);
        first = decoded.error().stage == JpegStage::header ? std::string("无法获取图片信息")
                                                            : fmt::format("图片解码失败: {}", decoded.error().message);
    }
    // libvips reads what libjpeg will not give as RGB (CMYK and YCCK among them).
    auto second = vips_decode_jpeg(bytes, shrink, alpha);
    if (second) return second;
    if (second.error().code == ErrorCode::invalid_argument) return second;
    return fail("图片解码失败（{} / {}）", first, fmt::format("图片解码失败: {}", second.error().message));
}

std::string header_hex(Bytes bytes) {
    std::string out = "[";
    for (std::size_t i = 0; i < std::min<std::size_t>(8, bytes.size()); ++i) {
        if (i > 0) out += ", ";
        out += fmt::format("{:02X}", bytes[i]);
    }
    return out + "]";
}

std::string lower_extension(const fs::path& path) {
    const std::string name = path.filename().string();
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || name == "..") return {};
    std::string ext = name.substr(dot + 1);
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    return ext;
}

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

std::uint16_t be16(Bytes b, std::size_t at) { return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]); }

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

constexpr std::string_view kRawExtensions[] = {"cr2", "cr3", "nef", "arw", "srf", "dng", "rw2", "orf", "raf", "pef"};

}  // namespace

void init_image_codecs() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (vips_init("quillmere") != 0) {
            log::error(kLog, "[Thumbnail] libvips start failed: {}", take_vips_error());
        }
        // liborc's code memory is not safe when many threads build and drop vector programs at
        // once (every resize does): it ran freed code and corrupted the heap under the indexing
        // load. The plain C paths cost little beside the decode itself.
        vips_vector_set_enabled(FALSE);
        // Probing a file's format asks every loader, and the FITS one opens the file with
        // cfitsio, whose lock is made at its first use without a guard: header reads on
        // parallel threads raced there. One probe here, on one thread, makes it.
        if (vips_foreign_find_load("/dev/null") == nullptr) vips_error_clear();
        vips_cache_set_max(0);
        vips_concurrency_set(1);
        try {
            Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
            Exiv2::XmpParser::initialize();
        } catch (...) {
        }
    });
}

// The XMP parser registers every namespace it meets in a table shared by the process, and
// exiv2's own lock covers only part of that: photos read on several threads at once came
// back unreadable ("No prefix registered for namespace"). Parsing a header takes well
// under a millisecond, so taking turns costs the indexing nothing it would notice.
static std::mutex& metadata_turn() {
    static std::mutex parsing;
    return parsing;
}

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

Result<void> check_pixel_cap(std::uint64_t width, std::uint64_t height) {
    if (width > kMaxImageSide || height > kMaxImageSide || width * height > kMaxImagePixels)
        return fail(ErrorCode::invalid_argument, "image too large ({}x{})", width, height);
    return {};
}

Result<void> decode_guard_check(std::uint64_t size, Bytes head, const fs::path& path) {
    if (size > kDecodeGuardMaxBytes) {
        log::warn(kLog, "[DecodeGuard] 文件异常大（{}MB），疑似损坏拷贝，拒绝解码: {}", size >> 20, path.string());
        return fail("文件异常大（{}MB），疑似损坏拷贝，跳过解码", size >> 20);
    }
    if (size < 64 || head.size() < 64) return {};
    if (std::all_of(head.begin(), head.begin() + 64, [](std::uint8_t c) { return c == 0; })) {
        log::warn(kLog, "[DecodeGuard] 全零文件（拷贝损坏），拒绝解码: {}", path.string());
        return fail("全零文件（拷贝损坏），跳过解码");
    }
    return {};
}

Result<void> decode_guard_check(const fs::path& path) {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    if (ec) return {};
    if (size > kDecodeGuardMaxBytes) {
        log::warn(kLog, "[DecodeGuard] 文件异常大（{}MB），疑似损坏拷贝，拒绝解码: {}", size >> 20, path.string());
        return fail("文件异常大（{}MB），疑似损坏拷贝，跳过解码", size >> 20);
    }
    if (size < 64) return {};
    std::ifstream in(path, std::ios::binary);
    char header[64];
    if (!in || !in.read(header, 64)) {
        log::warn(kLog, "[DecodeGuard] 头部探针读取失败 {}: {}", path.string(), std::strerror(errno));
        return {};
    }
    if (std::all_of(std::begin(header), std::end(header), [](char c) { return c == 0; })) {
        log::warn(kLog, "[DecodeGuard] 全零文件（拷贝损坏），拒绝解码: {}", path.string());
        return fail("全零文件（拷贝损坏），跳过解码");
    }
    return {};
}

std::string_view sniff_image_format(Bytes h) {
    auto starts = [&](std::size_t at, std::string_view s) {
        return h.size() >= at + s.size() && std::memcmp(h.data() + at, s.data(), s.size()) == 0;
    };
    if (h.size() >= 3 && h[0] == 0xFF && h[1] == 0xD8 && h[2] == 0xFF) return "jpeg";
    if (starts(0, "RIFF")) return "webp";
    if (h.size() >= 4 && h[0] == 0x89 && starts(1, "PNG")) return "png";
    if (starts(0, "BM")) return "bmp";
    if (h.size() >= 4 && (starts(0, std::string_view("II*\0", 4)) || starts(0, std::string_view("MM\0*", 4)))) return "tiff";
    if (starts(0, "GIF8")) return "gif";
    if (h.size() >= 12 && starts(4, "ftyp")) {
        for (std::string_view brand : {"mif1", "msf1", "hevc", "heic", "heim", "heix"})
            if (starts(8, brand)) return "heif";
    }
    return "unknown";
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

void apply_exif_orientation(std::uint32_t orientation, std::vector<std::uint8_t>& pixels, std::uint32_t& width,
                            std::uint32_t& height) {
    const std::size_t n = std::size_t{width} * height;
    if (n == 0 || (pixels.size() != n && pixels.size() != n * 3 && pixels.size() != n * 4)) return;
    if (orientation < 2) return;
    const std::size_t bpp = pixels.size() / n;
    const bool swap = orientation >= 5;
    const std::uint32_t ow = swap ? height : width;
    const std::uint32_t oh = swap ? width : height;
    std::vector<std::uint8_t> out(pixels.size());
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            std::uint32_t dx = x, dy = y;
            switch (orientation) {
                case 2: dx = width - 1 - x; break;
                case 3: dx = width - 1 - x; dy = height - 1 - y; break;
                case 4: dy = height - 1 - y; break;
                case 5: dx = y; dy = x; break;                                  // transpose
                case 6: dx = height - 1 - y; dy = x; break;                     // 90° clockwise
                case 7: dx = height - 1 - y; dy = width - 1 - x; break;         // transverse
                default: dx = y; dy = width - 1 - x; break;                     // 270° clockwise
            }
            std::memcpy(&out[(std::size_t{dy} * ow + dx) * bpp], &pixels[(std::size_t{y} * width + x) * bpp], bpp);
        }
    }
    pixels = std::move(out);
    width = ow;
    height = oh;
}

void apply_exif_orientation(std::uint32_t orientation, DecodedRgb& image) {
    if (!image.alpha.empty()) {
        std::uint32_t width = image.width, height = image.height;
        apply_exif_orientation(orientation, image.alpha, width, height);
    }
    apply_exif_orientation(orientation, image.pixels, image.width, image.height);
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

std::optional<ImageSize> jpeg_frame_size(Bytes b) {
    // Only a JPEG's own start (the walk's rule): any other file holds FF Cx pairs somewhere in its
    // data, and a TIFF read this way once stated 47421 x 15092.
    const auto frame = find_jpeg_segment(b, [](const JpegSegment& s) {
        const std::uint8_t m = s.marker;
        return (m >= 0xC0 && m <= 0xC3) || (m >= 0xC5 && m <= 0xC7) || (m >= 0xC9 && m <= 0xCB) ||
               (m >= 0xCD && m <= 0xCF);
    });
    // Precision, then height and width.
    if (!frame || frame->payload.size() < 5) return std::nullopt;
    const std::uint16_t h = be16(frame->payload, 1), w = be16(frame->payload, 3);
    if (h == 0 || w == 0) return std::nullopt;
    return ImageSize{w, h};
}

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

Result<ImageSize> fit_within(std::uint32_t width, std::uint32_t height, std::uint32_t bound) {
    if (width == 0 || height == 0) return fail("invalid image size");
    const float scale = static_cast<float>(bound) / static_cast<float>(std::max(width, height));
    auto side = [&](std::uint32_t v) {
        const double r = std::round(static_cast<double>(static_cast<float>(v) * scale));
        const double clamped = std::clamp(r, 1.0, 4'294'967'295.0);
        return static_cast<std::uint32_t>(clamped);
    };
    return ImageSize{side(width), side(height)};
}

namespace {

Result<DecodedRgb> decode_generic(Bytes bytes, std::string_view format, AlphaRule alpha) {
    auto decoded = vips_decode_buffer(bytes, alpha);
    if (!decoded && decoded.error().code != ErrorCode::invalid_argument)
        return fail("{} decode failed: {}", format, decoded.error().message);
    return decoded;
}

}  // namespace

Result<DecodedRgb> decode_rgb_by_format(Bytes bytes, AlphaRule alpha) {
    const auto format = sniff_image_format(bytes.first(std::min<std::size_t>(12, bytes.size())));
    if (format == "jpeg") return decode_jpeg_chain(bytes, 1, alpha);
    if (format == "unknown") {
        log::warn(kLog, "[Thumbnail] Unknown format (header: {}), trying generic decoder", header_hex(bytes));
    }
    return decode_generic(bytes, format, alpha);
}

Result<DecodedRgb> decode_with_orientation(Bytes bytes, AlphaRule alpha) {
    auto decoded = decode_rgb_by_format(bytes, alpha);
    if (!decoded) return decoded;
    // libheif has already applied the container's transforms; the EXIF tag would turn it twice.
    if (sniff_image_format(bytes.first(std::min<std::size_t>(12, bytes.size()))) == "heif") return decoded;
    if (auto o = read_exif_orientation_bytes(bytes); o && *o >= 2 && *o <= 8) apply_exif_orientation(*o, *decoded);
    return decoded;
}

namespace {

// One past the FF D9 that ends the JPEG stream starting at `start` (FF D8), found by its markers:
// segments are skipped by their lengths (an EXIF block holds a whole thumbnail with its own end
// marker), entropy-coded data runs to the next marker that is neither a stuffed byte nor a
// restart. Nothing for bytes that only happen to hold FF D8 (sensor data of a RAW file).
// `frame` gets the stream's first start-of-frame marker.
std::optional<std::size_t> jpeg_stream_end(Bytes b, std::size_t start, std::uint8_t* frame) {
    std::size_t i = start + 2;
    while (i + 1 < b.size()) {
        if (b[i] != 0xFF) return std::nullopt;
        const std::uint8_t m = b[i + 1];
        if (m == 0xFF) {
            ++i;
            continue;
        }
        if (m == 0xD9) return i + 2;
        if (m == 0x01 || (m >= 0xD0 && m <= 0xD7)) {
            i += 2;
            continue;
        }
        if (m == 0x00 || m == 0xD8 || i + 3 >= b.size()) return std::nullopt;
        if (*frame == 0 && m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC) *frame = m;
        const std::size_t length = be16(b, i + 2);
        if (length < 2) return std::nullopt;
        i += 2 + length;
        if (m != 0xDA) continue;
        while (i + 1 < b.size() &&
               !(b[i] == 0xFF && b[i + 1] != 0x00 && b[i + 1] != 0xFF && !(b[i + 1] >= 0xD0 && b[i + 1] <= 0xD7)))
            ++i;
    }
    return std::nullopt;
}

// The largest JPEG stream of at least 1 KiB inside a RAW file (the earliest of equal ones) that
// libjpeg can show, baseline, extended or progressive: the camera's preview. The lossless JPEG
// that holds a CR2's or a DNG's sensor data is no picture.
std::optional<Bytes> largest_embedded_jpeg(Bytes bytes) {
    std::size_t best_start = 0, best_len = 0, i = 0;
    while (i + 1 < bytes.size()) {
        if (bytes[i] != 0xFF || bytes[i + 1] != 0xD8) {
            ++i;
            continue;
        }
        std::uint8_t frame = 0;
        const auto end = jpeg_stream_end(bytes, i, &frame);
        if (!end) {
            i += 2;
            continue;
        }
        const std::size_t len = *end - i;
        if (len >= 1024 && len > best_len && frame >= 0xC0 && frame <= 0xC2) {
            best_start = i;
            best_len = len;
        }
        i = *end;
    }
    if (best_len == 0) return std::nullopt;
    return bytes.subspan(best_start, best_len);
}

// A RAW file's preview turned by its own EXIF tag, else by the RAW file's (a NEF's preview
// carries none; the camera's tag sits in the file's first directory).
Result<DecodedRgb> decode_raw_preview(Bytes raw, Bytes preview, AlphaRule alpha) {
    auto decoded = decode_rgb_by_format(preview, alpha);
    if (!decoded) return decoded;
    auto o = read_exif_orientation_bytes(preview);
    if (!o) o = read_exif_orientation_bytes(raw);
    if (o && *o >= 2 && *o <= 8) apply_exif_orientation(*o, *decoded);
    return decoded;
}

}  // namespace

Result<DecodedRgb> decode_image_bytes(Bytes bytes, const fs::path& path, AlphaRule alpha) {
    const auto format = sniff_image_format(bytes.first(std::min<std::size_t>(12, bytes.size())));
    const std::string ext = lower_extension(path);
    const bool raw = std::find(std::begin(kRawExtensions), std::end(kRawExtensions), ext) != std::end(kRawExtensions);
    const std::string dotted = ext.empty() ? std::string() : "." + ext;
    if (format != "unknown") {
        if (raw && format == "tiff") {
            // A TIFF-based RAW file (NEF, ARW, DNG, PEF, CR2): its first directory, all that a TIFF
            // reader shows, is often a thumbnail of 160 px or so; the camera's full preview lies
            // further in. The TIFF's own picture stays the answer when it is the larger one.
            const auto preview = largest_embedded_jpeg(bytes);
            const auto preview_size = preview ? jpeg_frame_size(*preview) : std::nullopt;
            ImageSize first;
            init_image_codecs();
            VipsRef header(vips_image_new_from_buffer(bytes.data(), bytes.size(), "", "access", VIPS_ACCESS_SEQUENTIAL,
                                                      nullptr));
            if (header.get() != nullptr)
                first = {static_cast<std::uint32_t>(vips_image_get_width(header.get())),
                         static_cast<std::uint32_t>(vips_image_get_height(header.get()))};
            header.reset(nullptr);
            vips_error_clear();
            // A thumbnail has the photo's shape; a JPEG of another shape is a tile of the sensor
            // data (a lossy DNG), not the picture.
            const auto same_shape = [&](ImageSize p) {
                if (first.width == 0 || first.height == 0) return true;
                const double a = static_cast<double>(p.width) / p.height, b = static_cast<double>(first.width) / first.height;
                return std::abs(a - b) <= 0.05 * b;
            };
            if (preview_size && std::max(preview_size->width, preview_size->height) >= std::max(first.width, first.height) &&
                same_shape(*preview_size)) {
                auto decoded = decode_raw_preview(bytes, *preview, alpha);
                if (decoded) return decoded;
                if (decoded.error().code == ErrorCode::invalid_argument) return decoded;
                log::warn(kLog, "[Thumbnail] RAW ({}) embedded preview decode failed: {}", dotted, decoded.error().message);
            }
        }
        return decode_with_orientation(bytes, alpha);
    }
    if (raw) {
        if (const auto preview = largest_embedded_jpeg(bytes)) {
            auto decoded = decode_raw_preview(bytes, *preview, alpha);
            if (!decoded) {
                log::warn(kLog, "[Thumbnail] RAW ({}) embedded preview decode failed: {}", dotted, decoded.error().message);
            } else if (decoded->width < 64 || decoded->height < 64) {
                log::warn(kLog, "[Thumbnail] RAW ({}) embedded preview too small, no fallback decoder", dotted);
            } else {
                return decoded;
            }
        }
        return fail("RAW ({}) 无可用内嵌预览，暂不支持解码（请先用相机或看图软件导出 JPEG/PNG）", dotted);
    }
    log::warn(kLog, "[Thumbnail] Unknown format for {} (header: {}), trying generic decoder", path.string(),
              header_hex(bytes));
    return decode_generic(bytes, "unknown", alpha);
}

Result<ShrunkJpeg> decode_jpeg_at_least(Bytes bytes, std::uint32_t min_long_side, AlphaRule alpha) {
    const auto frame = jpeg_frame_size(bytes);
    unsigned shrink = 1;
    if (frame && min_long_side > 0) {
        const std::uint32_t longer = std::max(frame->width, frame->height);
        // libjpeg rounds a scaled side up, so ceil(longer / f) is what the decode gives.
        for (unsigned f : {8U, 4U, 2U})
            if ((longer + f - 1) / f >= min_long_side) {
                shrink = f;
                break;
            }
    }
    auto decoded = decode_jpeg_chain(bytes, shrink, alpha);
    if (!decoded) return std::unexpected(decoded.error());
    ShrunkJpeg out;
    out.frame = frame ? *frame : ImageSize{decoded->width, decoded->height};
    out.image = std::move(*decoded);
    return out;
}

Result<DecodedRgb> decode_image_bytes_at_least(Bytes bytes, const fs::path& path, std::uint32_t min_long_side,
                                              AlphaRule alpha, const std::optional<std::uint32_t>* orientation) {
    if (sniff_image_format(bytes.first(std::min<std::size_t>(12, bytes.size()))) != "jpeg")
        return decode_image_bytes(bytes, path, alpha);
    auto decoded = decode_jpeg_at_least(bytes, min_long_side, alpha);
    if (!decoded) return std::unexpected(decoded.error());
    const auto o = orientation ? *orientation : read_exif_orientation_bytes(bytes);
    if (o && *o >= 2 && *o <= 8) apply_exif_orientation(*o, decoded->image);
    return std::move(decoded->image);
}

bool scaled_decode_supported(const fs::path& path) {
    static constexpr std::string_view kEligible[] = {"jpg", "jpe", "jpeg", "png", "bmp", "gif", "tif", "tiff", "webp"};
    const std::string ext = lower_extension(path);
    return std::find(std::begin(kEligible), std::end(kEligible), ext) != std::end(kEligible);
}

namespace {

// What a scaled decode does with an opened header: the decoded pixels when the frame is no larger
// than the target (nothing to shrink), else the target to shrink to on load.
using ShrinkPlan = std::variant<DecodedRgb, ImageSize>;
Result<ShrinkPlan> plan_shrink(VipsRef& header, std::uint32_t bound, AlphaRule alpha) {
    if (header.get() == nullptr) return fail_text(take_vips_error());
    const auto w = static_cast<std::uint32_t>(vips_image_get_width(header.get()));
    const auto h = static_cast<std::uint32_t>(vips_image_get_height(header.get()));
    if (w == 0 || h == 0) return fail("图像尺寸为 0");
    if (auto cap = check_pixel_cap(w, h); !cap) return std::unexpected(cap.error());
    auto target = fit_within(w, h, bound);
    if (!target) return std::unexpected(target.error());
    if (target->width >= w && target->height >= h) {
        auto whole = to_rgb(header, alpha);
        if (!whole) return std::unexpected(whole.error());
        return ShrinkPlan{std::move(*whole)};
    }
    header.reset(nullptr);
    return ShrinkPlan{*target};
}

}  // namespace

Result<DecodedRgb> scaled_decode(const fs::path& path, std::uint32_t bound, AlphaRule alpha) {
    init_image_codecs();
    // The header alone tells the size, so the cap holds before any pixel is decoded.
    VipsRef header(vips_image_new_from_file(path.c_str(), "access", VIPS_ACCESS_SEQUENTIAL, "fail_on",
                                            VIPS_FAIL_ON_ERROR, nullptr));
    auto plan = plan_shrink(header, bound, alpha);
    if (!plan) return std::unexpected(plan.error());
    if (auto* whole = std::get_if<DecodedRgb>(&*plan)) return std::move(*whole);
    const ImageSize target = std::get<ImageSize>(*plan);
    VipsImage* out = nullptr;
    // Shrink-on-load to exactly the target: fitting into the box would let libvips round the
    // shorter side its own way (2140 × 1200 came out 399 × 224 for the target 400 × 224, and the
    // thumbnail then scaled it up again to 400 × 225). The target keeps the aspect ratio to
    // within a pixel, so forcing both sides distorts nothing. "no_rotate" leaves the
    // orientation to the caller so it is applied once.
    if (vips_thumbnail(path.c_str(), &out, static_cast<int>(target.width), "height", static_cast<int>(target.height),
                       "size", VIPS_SIZE_FORCE, "no_rotate", TRUE, "fail_on", VIPS_FAIL_ON_ERROR, nullptr) != 0)
        return fail_text(take_vips_error());
    VipsRef im(out);
    return to_rgb(im, alpha);
}

Result<DecodedRgb> scaled_decode_bytes(Bytes bytes, std::uint32_t bound, AlphaRule alpha) {
    init_image_codecs();
    VipsRef header(vips_image_new_from_buffer(bytes.data(), bytes.size(), "", "access", VIPS_ACCESS_SEQUENTIAL,
                                              "fail_on", VIPS_FAIL_ON_ERROR, nullptr));
    auto plan = plan_shrink(header, bound, alpha);
    if (!plan) return std::unexpected(plan.error());
    if (auto* whole = std::get_if<DecodedRgb>(&*plan)) return std::move(*whole);
    const ImageSize target = std::get<ImageSize>(*plan);
    VipsImage* out = nullptr;
    // As scaled_decode: forced to the exact target, orientation left to the caller.
    if (vips_thumbnail_buffer(const_cast<std::uint8_t*>(bytes.data()), bytes.size(), &out,
                              static_cast<int>(target.width), "height", static_cast<int>(target.height), "size",
                              VIPS_SIZE_FORCE, "no_rotate", TRUE, "fail_on", VIPS_FAIL_ON_ERROR, nullptr) != 0)
        return fail_text(take_vips_error());
    VipsRef im(out);
    return to_rgb(im, alpha);
}

Result<DecodedRgb> decode_file_oriented(const fs::path& path, std::uint32_t bound, AlphaRule alpha) {
    if (auto guard = decode_guard_check(path); !guard) return std::unexpected(guard.error());
    if (scaled_decode_supported(path)) {
        auto decoded = scaled_decode(path, bound, alpha);
        if (decoded) {
            if (auto o = read_exif_orientation(path); o && *o >= 2 && *o <= 8) apply_exif_orientation(*o, *decoded);
            return decoded;
        }
        if (decoded.error().code == ErrorCode::invalid_argument) return decoded;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail("read failed: {}", std::strerror(errno));
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return decode_image_bytes_within(bytes, path, bound, alpha);
}

Result<DecodedRgb> decode_image_bytes_within(Bytes bytes, const fs::path& path, std::uint32_t bound, AlphaRule alpha) {
    auto decoded = decode_image_bytes(bytes, path, alpha);
    if (!decoded) return decoded;
    if (std::max(decoded->width, decoded->height) > bound) {
        auto size = fit_within(decoded->width, decoded->height, bound);
        if (!size) return std::unexpected(size.error());
        return resize_rgb(*decoded, size->width, size->height);
    }
    return decoded;
}

Result<DecodedRgb> resize_rgb(const DecodedRgb& image, std::uint32_t width, std::uint32_t height) {
    // Our own separable triangle filter, widened when shrinking: cheaper than a libvips pipeline
    // for the small images here (thumbnail, BlurHash, tiny) and the same road as the indexing.
    return resize_rgb(image, width, height, kTriangle);
}

Result<DecodedRgb> resize_rgb(const DecodedRgb& image, std::uint32_t width, std::uint32_t height,
                              const ResampleFilter& filter) {
    if (image.width == 0 || image.height == 0 || width == 0 || height == 0) return fail("invalid image size");
    const std::size_t expected = std::size_t{image.width} * image.height * 3;
    if (image.pixels.size() < expected)
        return fail("buffer too small: got {}, expected {}", image.pixels.size(), expected);
    if (width == image.width && height == image.height) return image;
    auto pixels = resample(PixelView{std::span(image.pixels).first(expected), image.width, image.height, 3}, width,
                           height, filter);
    if (!pixels) return std::unexpected(pixels.error());
    DecodedRgb out{std::move(*pixels), width, height};
    // The alpha goes through the same filter as the colours over white, so that the two still
    // agree on every pixel when the picture is laid on another ground.
    if (!image.alpha.empty()) {
        auto alpha = resample(PixelView{image.alpha, image.width, image.height, 1}, width, height, filter);
        if (!alpha) return std::unexpected(alpha.error());
        out.alpha = std::move(*alpha);
    }
    return out;
}

Result<std::vector<std::uint8_t>> decode_file_grey(const fs::path& path, std::uint32_t& width, std::uint32_t& height) {
    init_image_codecs();
    VipsRef im(vips_image_new_from_file(path.c_str(), "access", VIPS_ACCESS_SEQUENTIAL, "fail_on", VIPS_FAIL_ON_ERROR,
                                        nullptr));
    if (im.get() == nullptr) return fail_text(take_vips_error());
    if (auto cap = check_header(im.get()); !cap) return std::unexpected(cap.error());
    VipsImage* next = nullptr;
    if (vips_colourspace(im.get(), &next, VIPS_INTERPRETATION_B_W, nullptr) != 0) return fail_text(take_vips_error());
    im.reset(next);
    if (vips_image_get_bands(im.get()) > 1) {
        if (vips_extract_band(im.get(), &next, 0, nullptr) != 0) return fail_text(take_vips_error());
        im.reset(next);
    }
    if (vips_image_get_format(im.get()) != VIPS_FORMAT_UCHAR) {
        if (vips_cast_uchar(im.get(), &next, nullptr) != 0) return fail_text(take_vips_error());
        im.reset(next);
    }
    auto grey = read_pixels(im.get());
    if (!grey) return std::unexpected(grey.error());
    width = static_cast<std::uint32_t>(vips_image_get_width(im.get()));
    height = static_cast<std::uint32_t>(vips_image_get_height(im.get()));
    return grey;
}

}  // namespace qm::media
