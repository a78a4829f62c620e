// image_preprocess: the CLIP image encoder's input. An encoded file is decoded by the shared
// image decoder (format from the bytes, never the name; no EXIF rotation; its pixel cap), made
// 8-bit RGB, stretched to 224 × 224 with the Catmull-Rom resampler and written channel-planar
// as (v/255 − mean)/std.
// All functions are safe from any thread; each writes only its own output slot.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "media/decode/image_decoder.hpp"
#include "platform/error.hpp"

namespace qm::ml {

inline constexpr std::uint32_t kClipImageSide = 224;
inline constexpr std::size_t kClipPlaneValues = 224 * 224;            // 50,176
inline constexpr std::size_t kClipImageValues = 3 * kClipPlaneValues;  // 150,528 floats a slot
inline constexpr std::size_t kClipRgbBytes = 3 * kClipPlaneValues;     // 150,528 bytes

inline constexpr std::array<float, 3> kClipMean{0.48145467f, 0.4578275f, 0.40821072f};
inline constexpr std::array<float, 3> kClipStd{0.26862955f, 0.2613026f, 0.2757771f};

// (v / 255 − mean[c]) / std[c] in single precision.
float normalize_clip_value(std::uint8_t v, std::size_t channel);

// Interleaved 224×224 RGB (150,528 bytes) into one planar slot of 150,528 floats.
void rgb_to_planar(std::span<const std::uint8_t> rgb, std::span<float> slot);

// Decoded 8-bit RGB pixels of an encoded file (the shared decoder's).
using RgbImage = media::DecodedRgb;
Result<RgbImage> decode_rgb(std::span<const std::uint8_t> encoded);

// One image of a batch into its slot. Errors: "Failed to decode image {}: {}",
// "Failed to create source image {}: {}", "Resize failed for image {}: {}" (index, cause).
Result<void> preprocess_image(std::size_t index, std::span<const std::uint8_t> encoded, std::span<float> slot);

// Every image into buffer (images.size() × 150,528 floats) on the data-parallel pool; after a
// failure no further image starts and the batch fails with a failed image's text.
Result<void> preprocess_batch(std::span<const std::vector<std::uint8_t>> images, std::span<float> buffer);

// The same steps for the single-image path, with its unindexed texts ("Failed to decode image: {}" …).
Result<std::vector<float>> preprocess_single(std::span<const std::uint8_t> encoded);

}  // namespace qm::ml
