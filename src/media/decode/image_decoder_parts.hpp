// image_decoder_parts: what the decoder's own source files share and nothing else includes: the
// owning handle of a libvips image, libvips' error text, the pipeline to 8-bit RGB, and the
// JPEG chain of libjpeg and libvips. The rules of image_decoder.hpp hold here too.
#pragma once

#include <vips/vips.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "media/decode/image_decoder.hpp"

namespace qm::media::detail {

// The one owner of a libvips image reference.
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

// A big-endian 16-bit value of JPEG marker data.
inline std::uint16_t be16(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}

// libvips' error buffer as one line, cleared.
std::string take_vips_error();
// The pixel cap on an opened image's header.
Result<void> check_header(VipsImage* image);
// The pixels of a pipeline, worked out on the calling thread.
Result<std::vector<std::uint8_t>> read_pixels(VipsImage* image);
// An embedded colour profile converted to sRGB; a profile that cannot be used leaves the numbers.
void convert_embedded_profile(VipsRef& im);
// Any decoded image as 8-bit sRGB with three bands, the alpha handled as `alpha` says.
Result<DecodedRgb> to_rgb(VipsRef& im, AlphaRule alpha);
// Encoded bytes of any format libvips reads, to RGB.
Result<DecodedRgb> vips_decode_buffer(std::span<const std::uint8_t> bytes, AlphaRule alpha);

// A JPEG at 1/`shrink` by libjpeg, else by libvips' loader; the cap refusal stops the chain.
Result<DecodedRgb> decode_jpeg_chain(std::span<const std::uint8_t> bytes, unsigned shrink, AlphaRule alpha);

// A TIFF-based RAW file's embedded preview when it is larger than the TIFF's own picture:
// nothing when the caller should decode the file as the TIFF it is.
std::optional<Result<DecodedRgb>> decode_tiff_raw_preview(std::span<const std::uint8_t> bytes, const std::string& dotted, AlphaRule alpha);
// A RAW file no decoder reads: its embedded preview, or the failure that says there is none.
Result<DecodedRgb> decode_raw_preview_only(std::span<const std::uint8_t> bytes, const std::string& dotted, AlphaRule alpha);

}  // namespace qm::media::detail
