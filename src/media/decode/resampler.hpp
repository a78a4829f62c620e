// resampler: resizes 8-bit interleaved pixels to an exact size with a separable convolution
// whose filter is a parameter (Catmull-Rom for the CLIP input, triangle for the indexing
// decode). Downscaling widens the filter by the scale factor, so every source pixel counts;
// the aspect ratio is whatever the caller asks for (nothing is cropped or padded).
// Pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/error.hpp"

namespace qm {

struct ResampleFilter {
    double support;             // the kernel is 0 for |x| >= support
    double (*kernel)(double x);
};

double catmull_rom_kernel(double x);  // cubic with B = 0, C = 0.5; support 2
double triangle_kernel(double x);     // linear; support 1
double lanczos3_kernel(double x);     // windowed sinc, a = 3; support 3

inline constexpr ResampleFilter kCatmullRom{2.0, &catmull_rom_kernel};
inline constexpr ResampleFilter kTriangle{1.0, &triangle_kernel};
inline constexpr ResampleFilter kLanczos3{3.0, &lanczos3_kernel};

struct PixelView {
    std::span<const std::uint8_t> data;  // rows top to bottom, `channels` bytes a pixel
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t channels = 3;          // 1 to 4
};

// Checks a source buffer: non-zero size, 1..4 channels, at least width × height × channels bytes.
Result<void> check_source(const PixelView& src);

// Writes dst_width × dst_height pixels of src.channels bytes into dst (exactly that size).
Result<void> resample_into(const PixelView& src, std::uint32_t dst_width, std::uint32_t dst_height,
                           const ResampleFilter& filter, std::span<std::uint8_t> dst);
Result<std::vector<std::uint8_t>> resample(const PixelView& src, std::uint32_t dst_width, std::uint32_t dst_height,
                                           const ResampleFilter& filter);

}  // namespace qm
