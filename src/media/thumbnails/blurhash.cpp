/*
 * Encodes pixels as a BlurHash string by projecting the linear-light image onto cosine waves and
 * packing the resulting colour factors as base-83 digits. The first factor is the average colour;
 * the others are detail, scaled by one shared maximum that is written ahead of them.
 */
#include "media/thumbnails/blurhash.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <vector>

namespace qm::media {

namespace {

constexpr char kBase83[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz#$%*+,-.:;=?@[]^_{|}~";

// Writes the most significant digit first, padded to the given width: 100 in two digits is 1 and
// 17, since 100 = 1 * 83 + 17. A value too large for the width loses its high digits.
void base83(std::string& out, int value, int digits) {
    for (int i = 1; i <= digits; ++i) {
        int divisor = 1;
        for (int k = 0; k < digits - i; ++k) divisor *= 83;
        out += kBase83[(value / divisor) % 83];
    }
}

double srgb_to_linear(int v) {
    const double x = v / 255.0;
    return x <= 0.04045 ? x / 12.92 : std::pow((x + 0.055) / 1.055, 2.4);
}

int linear_to_srgb(double v) {
    // The clamp keeps the result within 0..255, which the 8-bit shifts of the average colour rely
    // on.
    const double x = std::clamp(v, 0.0, 1.0);
    if (x <= 0.0031308) return static_cast<int>(x * 12.92 * 255 + 0.5);
    return static_cast<int>((1.055 * std::pow(x, 1 / 2.4) - 0.055) * 255 + 0.5);
}

double sign_pow(double v, double e) { return std::copysign(std::pow(std::abs(v), e), v); }

}  // namespace

Result<std::string> blurhash_encode(std::span<const std::uint8_t> pixels, std::uint32_t width, std::uint32_t height,
                                    std::uint32_t bpp, int cx, int cy) {
    if (width == 0 || height == 0) return fail("invalid image size");
    if (cx < 1 || cx > 9 || cy < 1 || cy > 9) return fail("blurhash components out of range");
    if ((bpp != 3 && bpp != 4) || pixels.size() < std::size_t{width} * height * bpp)
        return fail("blurhash pixel buffer too small");
    std::vector<double> lin(std::size_t{width} * height * 3);
    for (std::size_t i = 0, n = std::size_t{width} * height; i < n; ++i)
        for (int c = 0; c < 3; ++c) lin[i * 3 + c] = srgb_to_linear(pixels[i * bpp + c]);
    std::vector<std::array<double, 3>> factors;
    for (int j = 0; j < cy; ++j) {
        for (int i = 0; i < cx; ++i) {
            // Weight 1 for the constant wave makes factors[0] the plain average once the sum is
            // divided by the pixel count.
            const double norm = (i == 0 && j == 0) ? 1.0 : 2.0;
            std::array<double, 3> f{0, 0, 0};
            for (std::uint32_t y = 0; y < height; ++y) {
                const double by = std::cos(std::numbers::pi * j * y / height);
                for (std::uint32_t x = 0; x < width; ++x) {
                    const double basis = norm * std::cos(std::numbers::pi * i * x / width) * by;
                    const double* p = &lin[(std::size_t{y} * width + x) * 3];
                    f[0] += basis * p[0];
                    f[1] += basis * p[1];
                    f[2] += basis * p[2];
                }
            }
            const double scale = 1.0 / (static_cast<double>(width) * height);
            for (auto& v : f) v *= scale;
            factors.push_back(f);
        }
    }
    std::string out;
    // One digit carries both counts: 3 by 2 gives 2 + 9 = 11, and 9 by 9 gives 80, still below 83.
    base83(out, (cx - 1) + (cy - 1) * 9, 1);
    double maximum = 1;
    if (factors.size() > 1) {
        double actual = 0;
        for (std::size_t k = 1; k < factors.size(); ++k)
            for (double v : factors[k]) actual = std::max(actual, std::abs(v));
        const int quantised = static_cast<int>(std::max(0.0, std::min(82.0, std::floor(actual * 166 - 0.5))));
        // Taken from the stored step, not from actual, so the scaling matches what a decoder reads
        // back: 0.25 is stored as 41, and maximum becomes 42/166.
        maximum = (quantised + 1) / 166.0;
        base83(out, quantised, 1);
    } else {
        base83(out, 0, 1);
    }
    const auto& dc = factors[0];
    // Four digits hold 83^4 = 47,458,321 values, enough for 24 bits of colour.
    base83(out, (linear_to_srgb(dc[0]) << 16) + (linear_to_srgb(dc[1]) << 8) + linear_to_srgb(dc[2]), 4);
    for (std::size_t k = 1; k < factors.size(); ++k) {
        auto q = [&](double v) {
            // The signed square root gives small factors finer steps. Zero maps to 9, maximum to
            // 18 and its negative to 0, so three channels need 19^3 = 6859 values, within the 6889
            // of two digits.
            return static_cast<int>(std::max(0.0, std::min(18.0, std::floor(sign_pow(v / maximum, 0.5) * 9 + 9.5))));
        };
        base83(out, q(factors[k][0]) * 19 * 19 + q(factors[k][1]) * 19 + q(factors[k][2]), 2);
    }
    return out;
}

}  // namespace qm::media
