// The resampler's fast paths give the bytes of the plain separable loop they replaced, for every
// filter, channel count and direction (thumbnails, CLIP input and text recognition depend on it).
#include "media/decode/resampler.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

namespace {

// The plain loop: taps as the resampler computes them, then scalar horizontal and vertical sums.
std::vector<std::uint8_t> plain_resample(const qm::PixelView& src, std::uint32_t dw, std::uint32_t dh,
                                         const qm::ResampleFilter& filter) {
    // For output position i, start[i] is the first input index, count[i] the number of inputs and
    // w[i] their weights, which add up to 1 apart from rounding.
    struct Taps {
        std::vector<std::uint32_t> start, count;
        std::vector<std::vector<float>> w;
    };
    auto taps = [&](std::uint32_t n_in, std::uint32_t n_out) {
        // When shrinking, the kernel is widened by the scale so that every input pixel
        // contributes; when enlarging it keeps its own width. 640 to 480 gives fs = 1.33, while 7
        // to 23 has a scale of 0.30 and fs = 1.
        const double scale = static_cast<double>(n_in) / n_out, fs = std::max(scale, 1.0), support = filter.support * fs;
        // The window from floor(center - support) to ceil(center + support) is shorter than 2 *
        // support + 2, so this cap leaves room for all its taps.
        const auto max_taps = static_cast<std::uint32_t>(std::ceil(support)) * 2 + 2;
        Taps t;
        for (std::uint32_t i = 0; i < n_out; ++i) {
            // Pixel centres lie at half positions: for 640 to 480, output 0 is centred at 0.5 *
            // 1.33 = 0.67 in the input, and input j at j + 0.5.
            const double center = (i + 0.5) * scale;
            // The window is cut at the picture's edges rather than repeating edge pixels; dividing
            // by the sum further down makes up for the missing weights.
            const auto lo = static_cast<std::int64_t>(std::max(0.0, std::floor(center - support)));
            const auto hi = static_cast<std::int64_t>(std::min<double>(n_in, std::ceil(center + support)));
            std::vector<double> w;
            double sum = 0;
            for (std::int64_t j = lo; j < hi && w.size() < max_taps; ++j) {
                w.push_back(filter.kernel((static_cast<double>(j) + 0.5 - center) / fs));
                sum += w.back();
            }
            // Zero weights are trimmed at both ends only; a zero between other taps stays, so the
            // inputs remain one contiguous run.
            std::size_t first = 0, n = w.size();
            while (first < n && w[first] == 0.0) ++first;
            while (n > first && w[n - 1] == 0.0) --n;
            // With no usable weight the nearest input pixel is copied, kept within the last index.
            // This also avoids dividing by a zero sum below.
            if (n == first || sum == 0.0) {
                t.start.push_back(static_cast<std::uint32_t>(std::min<double>(n_in - 1, std::floor(center))));
                t.count.push_back(1);
                t.w.push_back({1.0f});
                continue;
            }
            t.start.push_back(static_cast<std::uint32_t>(lo + static_cast<std::int64_t>(first)));
            t.count.push_back(static_cast<std::uint32_t>(n - first));
            std::vector<float> wf;
            // Weights are normalised in double and narrowed to float only afterwards; another
            // order could change the last bit and with it an output byte.
            for (std::size_t k = first; k < n; ++k) wf.push_back(static_cast<float>(w[k] / sum));
            t.w.push_back(wf);
        }
        return t;
    };
    const Taps h = taps(src.width, dw), v = taps(src.height, dh);
    const std::uint32_t ch = src.channels;
    // The horizontal pass yields src.height rows of dw pixels, kept as unrounded floats so that
    // rounding happens once, after the vertical pass.
    std::vector<float> mid(static_cast<std::size_t>(src.height) * dw * ch);
    for (std::uint32_t y = 0; y < src.height; ++y) {
        for (std::uint32_t x = 0; x < dw; ++x) {
            // Four accumulators limit this loop to four channels, the most the test uses.
            float acc[4] = {0, 0, 0, 0};
            const std::uint8_t* p = src.data.data() + (static_cast<std::size_t>(y) * src.width + h.start[x]) * ch;
            for (std::uint32_t k = 0; k < h.count[x]; ++k, p += ch)
                for (std::uint32_t c = 0; c < ch; ++c) acc[c] += h.w[x][k] * p[c];
            for (std::uint32_t c = 0; c < ch; ++c) mid[(static_cast<std::size_t>(y) * dw + x) * ch + c] = acc[c];
        }
    }
    std::vector<std::uint8_t> out(static_cast<std::size_t>(dw) * dh * ch);
    const std::size_t stride = static_cast<std::size_t>(dw) * ch;
    for (std::uint32_t y = 0; y < dh; ++y) {
        for (std::size_t i = 0; i < stride; ++i) {
            float acc = 0;
            // Taps are added in rising order. Float addition depends on order, so summing
            // differently could tip a value across a rounding boundary.
            for (std::uint32_t k = 0; k < v.count[y]; ++k) acc += v.w[y][k] * mid[(v.start[y] + k) * stride + i];
            // Filters with negative weights can overshoot 0 to 255 at hard edges, so the rounded
            // value is clamped before the cast, which would otherwise wrap around.
            out[y * stride + i] = static_cast<std::uint8_t>(std::clamp(std::lround(acc), 0L, 255L));
        }
    }
    return out;
}

}  // namespace

TEST(Resampler, FastPathsGiveThePlainLoopsBytes) {
    struct Case {
        std::uint32_t w, h, dw, dh;
        const char* why;
    };
    const Case cases[] = {
        {640, 480, 480, 360, "the detection input's ratio (1280 to 960)"},
        {1024, 768, 224, 224, "a square model input from a photo"},
        {300, 200, 640, 48, "a text crop widened and flattened"},
        {7, 5, 23, 11, "a tiny picture enlarged"},
        {333, 77, 101, 200, "odd sizes, one axis up and one down"},
        {64, 64, 64, 64, "the same size"},
        {1, 40, 3, 7, "one column"},
        {41, 1, 9, 1, "one row"},
    };
    const qm::ResampleFilter* filters[] = {&qm::kTriangle, &qm::kCatmullRom, &qm::kLanczos3};
    // The fixed seed repeats the same noise on every run, so a mismatch can be reproduced.
    std::mt19937 rng(7);
    for (const auto& c : cases) {
        for (std::uint32_t ch = 1; ch <= 4; ++ch) {
            std::vector<std::uint8_t> px(static_cast<std::size_t>(c.w) * c.h * ch);
            // Noise with hard edges: values where rounding and clamping are decided.
            for (auto& b : px) b = static_cast<std::uint8_t>(rng() % 4 == 0 ? (rng() % 2) * 255 : rng() % 256);
            const qm::PixelView src{px, c.w, c.h, ch};
            for (const auto* f : filters) {
                auto got = qm::resample(src, c.dw, c.dh, *f);
                ASSERT_TRUE(got) << c.why;
                // The comparison is exact, with no tolerance: a difference of one in a single byte
                // fails.
                ASSERT_EQ(*got, plain_resample(src, c.dw, c.dh, *f)) << c.why << ", " << ch << " channels, support " << f->support;
            }
        }
    }
}
