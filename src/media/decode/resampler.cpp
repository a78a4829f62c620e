#include "media/decode/resampler.hpp"

#include <algorithm>
#include <cmath>

namespace qm {
namespace {

// One output coordinate's taps along an axis: weights for source indices start .. start+n-1.
struct AxisTaps {
    std::vector<std::uint32_t> start;
    std::vector<std::uint32_t> count;
    std::vector<float> weights;  // `max_taps` per output index, normalised to sum 1
    std::uint32_t max_taps = 0;
};

AxisTaps axis_taps(std::uint32_t src_size, std::uint32_t dst_size, const ResampleFilter& filter) {
    const double scale = static_cast<double>(src_size) / dst_size;
    const double filter_scale = std::max(scale, 1.0);
    const double support = filter.support * filter_scale;
    AxisTaps taps;
    taps.max_taps = static_cast<std::uint32_t>(std::ceil(support)) * 2 + 2;
    taps.start.resize(dst_size);
    taps.count.resize(dst_size);
    taps.weights.assign(static_cast<std::size_t>(dst_size) * taps.max_taps, 0.0f);
    std::vector<double> w(taps.max_taps);
    for (std::uint32_t i = 0; i < dst_size; ++i) {
        const double center = (i + 0.5) * scale;
        const auto lo = static_cast<std::int64_t>(std::max(0.0, std::floor(center - support)));
        const auto hi = static_cast<std::int64_t>(std::min<double>(src_size, std::ceil(center + support)));
        std::uint32_t n = 0;
        double sum = 0.0;
        for (std::int64_t j = lo; j < hi && n < taps.max_taps; ++j, ++n) {
            w[n] = filter.kernel((static_cast<double>(j) + 0.5 - center) / filter_scale);
            sum += w[n];
        }
        // Trim zero taps at both ends so the inner loops stay short.
        std::uint32_t first = 0;
        while (first < n && w[first] == 0.0) ++first;
        while (n > first && w[n - 1] == 0.0) --n;
        if (n == first || sum == 0.0) {  // cannot happen for a kernel with k(0) != 0; keep the nearest pixel
            const auto nearest = static_cast<std::uint32_t>(std::min<double>(src_size - 1, std::floor(center)));
            taps.start[i] = nearest;
            taps.count[i] = 1;
            taps.weights[static_cast<std::size_t>(i) * taps.max_taps] = 1.0f;
            continue;
        }
        taps.start[i] = static_cast<std::uint32_t>(lo) + first;
        taps.count[i] = n - first;
        float* out = &taps.weights[static_cast<std::size_t>(i) * taps.max_taps];
        for (std::uint32_t k = first; k < n; ++k) out[k - first] = static_cast<float>(w[k] / sum);
    }
    return taps;
}

// lround (halves away from zero) clamped to 0..255, without the library call per byte: v + 0.5
// is exact in double for every float, and truncating a positive value is its floor.
std::uint8_t to_byte(float v) {
    double d = static_cast<double>(v) + 0.5;
    d = d > 0.0 ? d : 0.0;  // a NaN becomes 0 too, as lround's clamp made it
    d = d < 255.0 ? d : 255.0;
    return static_cast<std::uint8_t>(static_cast<int>(d));
}

// Four lanes of one pixel's channels. Each lane does the scalar sequence acc += w * p, in tap
// order and without fused multiply-adds, so the sums are the scalar loop's to the bit.
using Lanes = float __attribute__((vector_size(16)));

// One source row through the horizontal taps into `out` (dst_width pixels of CH floats, and
// room for 4 - CH floats more: a pixel's spare lanes land on the next one before it is written).
template <std::uint32_t CH>
void horizontal_row(const std::uint8_t* in, std::uint32_t src_width, const AxisTaps& taps, std::uint32_t dst_width,
                    float* widened, float* out) {
    for (std::uint32_t x = 0; x < src_width; ++x) {
        float* to = widened + static_cast<std::size_t>(x) * 4;
        const std::uint8_t* from = in + static_cast<std::size_t>(x) * CH;
        to[0] = from[0];
        to[1] = from[1];
        to[2] = CH > 2 ? static_cast<float>(from[2]) : 0.0f;
        to[3] = CH > 3 ? static_cast<float>(from[3]) : 0.0f;
    }
    for (std::uint32_t x = 0; x < dst_width; ++x) {
        const float* w = &taps.weights[static_cast<std::size_t>(x) * taps.max_taps];
        const float* p = widened + static_cast<std::size_t>(taps.start[x]) * 4;
        Lanes acc = {0, 0, 0, 0};
        for (std::uint32_t k = 0, n = taps.count[x]; k < n; ++k, p += 4) {
            Lanes v;
            __builtin_memcpy(&v, p, sizeof v);
            Lanes wk = {w[k], w[k], w[k], w[k]};
            acc = acc + wk * v;
        }
        __builtin_memcpy(out + static_cast<std::size_t>(x) * CH, &acc, sizeof acc);
    }
}

void horizontal_row_1(const std::uint8_t* in, const AxisTaps& taps, std::uint32_t dst_width, float* out) {
    for (std::uint32_t x = 0; x < dst_width; ++x) {
        const float* w = &taps.weights[static_cast<std::size_t>(x) * taps.max_taps];
        const std::uint8_t* p = in + taps.start[x];
        float acc = 0;
        for (std::uint32_t k = 0, n = taps.count[x]; k < n; ++k) acc += w[k] * p[k];
        out[x] = acc;
    }
}

}  // namespace

double catmull_rom_kernel(double x) {
    x = std::fabs(x);
    if (x < 1.0) return (1.5 * x - 2.5) * x * x + 1.0;
    if (x < 2.0) return ((-0.5 * x + 2.5) * x - 4.0) * x + 2.0;
    return 0.0;
}

double triangle_kernel(double x) {
    x = std::fabs(x);
    return x < 1.0 ? 1.0 - x : 0.0;
}

double lanczos3_kernel(double x) {
    x = std::fabs(x);
    if (x >= 3.0) return 0.0;
    if (x < 1e-8) return 1.0;
    const double px = 3.14159265358979323846 * x;
    return 3.0 * std::sin(px) * std::sin(px / 3.0) / (px * px);
}

Result<void> check_source(const PixelView& src) {
    if (src.width == 0 || src.height == 0) return fail("empty source image ({}x{})", src.width, src.height);
    if (src.channels < 1 || src.channels > 4) return fail("unsupported channel count {}", src.channels);
    const std::uint64_t need = static_cast<std::uint64_t>(src.width) * src.height * src.channels;
    if (src.data.size() < need) return fail("pixel buffer too short ({} bytes, need {})", src.data.size(), need);
    return {};
}

Result<void> resample_into(const PixelView& src, std::uint32_t dst_width, std::uint32_t dst_height,
                           const ResampleFilter& filter, std::span<std::uint8_t> dst) {
    if (auto ok = check_source(src); !ok) return ok;
    if (dst_width == 0 || dst_height == 0) return fail("empty target size ({}x{})", dst_width, dst_height);
    const std::uint32_t ch = src.channels;
    const std::size_t dst_bytes = static_cast<std::size_t>(dst_width) * dst_height * ch;
    if (dst.size() != dst_bytes) return fail("target buffer holds {} bytes, need {}", dst.size(), dst_bytes);

    const AxisTaps htaps = axis_taps(src.width, dst_width, filter);
    const AxisTaps vtaps = axis_taps(src.height, dst_height, filter);

    // Horizontal pass over only the source rows some output row reads, kept in float so the
    // second pass does not round twice.
    std::uint32_t row_lo = src.height, row_hi = 0;
    for (std::uint32_t y = 0; y < dst_height; ++y) {
        row_lo = std::min(row_lo, vtaps.start[y]);
        row_hi = std::max(row_hi, vtaps.start[y] + vtaps.count[y]);
    }
    const std::size_t mid_stride = static_cast<std::size_t>(dst_width) * ch;
    std::vector<float> mid(static_cast<std::size_t>(row_hi - row_lo) * mid_stride + 4);
    std::vector<float> widened(ch == 1 ? 0 : static_cast<std::size_t>(src.width) * 4);
    const std::size_t src_stride = static_cast<std::size_t>(src.width) * ch;
    for (std::uint32_t y = row_lo; y < row_hi; ++y) {
        const std::uint8_t* in = src.data.data() + y * src_stride;
        float* out = mid.data() + (y - row_lo) * mid_stride;
        switch (ch) {
            case 1: horizontal_row_1(in, htaps, dst_width, out); break;
            case 2: horizontal_row<2>(in, src.width, htaps, dst_width, widened.data(), out); break;
            case 3: horizontal_row<3>(in, src.width, htaps, dst_width, widened.data(), out); break;
            default: horizontal_row<4>(in, src.width, htaps, dst_width, widened.data(), out); break;
        }
    }

    std::vector<float> acc(mid_stride);
    for (std::uint32_t y = 0; y < dst_height; ++y) {
        std::fill(acc.begin(), acc.end(), 0.0f);
        const float* w = &vtaps.weights[static_cast<std::size_t>(y) * vtaps.max_taps];
        for (std::uint32_t k = 0; k < vtaps.count[y]; ++k) {
            const float* row = mid.data() + (vtaps.start[y] + k - row_lo) * mid_stride;
            const float wk = w[k];
            for (std::size_t i = 0; i < mid_stride; ++i) acc[i] += wk * row[i];
        }
        std::uint8_t* out = dst.data() + y * mid_stride;
        for (std::size_t i = 0; i < mid_stride; ++i) out[i] = to_byte(acc[i]);
    }
    return {};
}

Result<std::vector<std::uint8_t>> resample(const PixelView& src, std::uint32_t dst_width, std::uint32_t dst_height,
                                           const ResampleFilter& filter) {
    std::vector<std::uint8_t> out(static_cast<std::size_t>(dst_width) * dst_height * src.channels);
    if (auto ok = resample_into(src, dst_width, dst_height, filter, out); !ok) return std::unexpected(ok.error());
    return out;
}

}  // namespace qm
