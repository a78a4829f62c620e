/*
 * Turns a detected quadrilateral into the tensor the recognition model reads, and the model's
 * class scores back into text. The crop path orders the corners, rejects shapes too thin to
 * straighten, solves the transform from output pixels to photo points, samples the photo through
 * it, lays tall results on their side, then scales and normalises. Each step passes plain values
 * to the next, and the first failure ends the crop with an error. Decoding is a separate path that
 * shares no data with cropping.
 */
#include "ocr/text_recognition.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "core/log/logger.hpp"
#include "media/decode/resampler.hpp"

namespace qm::ocr {
namespace {

// The negated test also sends NaN to 0. Both bounds come before the cast because converting a
// float outside the integer's range is undefined.
std::uint32_t saturate_u32(float v) {
    if (!(v > 0)) return 0;
    if (v >= 4294967295.f) return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(v);
}

std::string points_text(const Quad& q) {
    return fmt::format("[[{}, {}], [{}, {}], [{}, {}], [{}, {}]]", q[0].x, q[0].y, q[1].x, q[1].y, q[2].x, q[2].y,
                       q[3].x, q[3].y);
}

// TL has the smallest x + y (earliest on ties), BR the largest (latest on ties); of the other
// two, TR has the larger x − y (later on ties).
std::array<PointF, 4> reading_corners(const Quad& q) {
    std::size_t tl = 0, br = 0;
    for (std::size_t i = 1; i < 4; ++i) {
        if (q[i].x + q[i].y < q[tl].x + q[tl].y) tl = i;
        if (q[i].x + q[i].y >= q[br].x + q[br].y) br = i;
    }
    std::size_t rest[2];
    std::size_t n = 0;
    for (std::size_t i = 0; i < 4 && n < 2; ++i) {
        if (i != tl && i != br) rest[n++] = i;
    }
    if (n < 2) {  // tl == br: every sum equal; take the points in input order
        return {q[0], q[1], q[2], q[3]};
    }
    // For the box (10,20), (110,20), (110,50), (10,50) the sums are 30, 130, 160 and 60, so tl is
    // 0 and br is 2; the differences 90 and -40 of the other two make corner 1 tr and corner 3 bl.
    const float d0 = q[rest[0]].x - q[rest[0]].y, d1 = q[rest[1]].x - q[rest[1]].y;
    const std::size_t tr = d1 >= d0 ? rest[1] : rest[0];
    const std::size_t bl = tr == rest[1] ? rest[0] : rest[1];
    return {q[tl], q[tr], q[br], q[bl]};
}

bool degenerate(const std::array<PointF, 4>& c) {
    // Non-finite corners must go first: NaN makes the comparisons below false, and the shape could
    // pass.
    for (const auto& p : c) {
        if (!std::isfinite(p.x) || !std::isfinite(p.y)) return true;
    }
    // Shoelace sum, twice the signed area; the sign depends on the winding, hence the absolute
    // value. A 100 × 30 box sums to 6000, an area of 3000.
    double s = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        s += static_cast<double>(c[i].x) * c[(i + 1) % 4].y - static_cast<double>(c[(i + 1) % 4].x) * c[i].y;
    }
    if (std::abs(s) * 0.5 < 10.0) return true;
    // The cross product of the two sides at a corner falls to 0 as the corner flattens. For (0,0),
    // (50,0.1), (100,0), (50,40) the values run from 10 to 4000, a ratio of 0.0025, so the shape
    // is rejected although its area is near 2000.
    double lo = std::numeric_limits<double>::infinity(), hi = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        const auto& p = c[i];
        const auto& prev = c[(i + 3) % 4];
        const auto& next = c[(i + 1) % 4];
        const double cr = std::abs(static_cast<double>(prev.x - p.x) * (next.y - p.y) -
                                   static_cast<double>(prev.y - p.y) * (next.x - p.x));
        lo = std::min(lo, cr);
        hi = std::max(hi, cr);
    }
    return hi == 0 || lo / hi < 0.01;
}

std::uint8_t blend(double a, double b, double t) {
    const double v = a + (b - a) * t;
    return static_cast<std::uint8_t>(std::clamp(v, 0.0, 255.0));
}

}  // namespace

// Gauss-Jordan elimination with partial pivoting on an 8 × 9 matrix whose last column is the
// right-hand side. Fixing h33 at 1 leaves eight unknowns for the eight equations of four point
// pairs.
std::optional<std::array<double, 9>> solve_perspective(const std::array<PointD, 4>& from,
                                                        const std::array<PointD, 4>& to) {
    // Eight equations in h11..h32: u = (h11 x + h12 y + h13) / (h31 x + h32 y + 1), v likewise.
    double a[8][9] = {};
    for (std::size_t i = 0; i < 4; ++i) {
        const double x = from[i].x, y = from[i].y, u = to[i].x, v = to[i].y;
        double* r0 = a[2 * i];
        double* r1 = a[2 * i + 1];
        // Multiplying by the denominator makes each equation linear: h11 x + h12 y + h13 − h31 u x
        // − h32 u y = u.
        r0[0] = x, r0[1] = y, r0[2] = 1, r0[6] = -u * x, r0[7] = -u * y, r0[8] = u;
        r1[3] = x, r1[4] = y, r1[5] = 1, r1[6] = -v * x, r1[7] = -v * y, r1[8] = v;
    }
    // The largest coefficient makes the pivot test relative, so it follows the size of the
    // coordinates: with 1000 as the largest, a pivot under 1e-7 counts as zero.
    double scale = 0;
    for (auto& row : a) {
        for (int k = 0; k < 8; ++k) scale = std::max(scale, std::abs(row[k]));
    }
    if (scale == 0) return std::nullopt;
    for (int col = 0; col < 8; ++col) {
        int pivot = col;
        for (int r = col + 1; r < 8; ++r) {
            if (std::abs(a[r][col]) > std::abs(a[pivot][col])) pivot = r;
        }
        if (std::abs(a[pivot][col]) < 1e-10 * scale) return std::nullopt;
        if (pivot != col) std::swap(a[pivot], a[col]);
        for (int r = 0; r < 8; ++r) {
            if (r == col) continue;
            const double f = a[r][col] / a[col][col];
            if (f == 0) continue;
            for (int k = col; k < 9; ++k) a[r][k] -= f * a[col][k];
        }
    }
    std::array<double, 9> h{};
    for (int i = 0; i < 8; ++i) h[i] = a[i][8] / a[i][i];
    h[8] = 1;
    for (double v : h) {
        if (!std::isfinite(v)) return std::nullopt;
    }
    return h;
}

namespace {

// Samples the quadrilateral into a w × h RGB rectangle through the inverse map `m` (output
// pixel to source point), bilinear, edges clamped.
std::vector<std::uint8_t> warp_region(const media::DecodedRgb& photo, const std::array<double, 9>& m,
                                      std::uint32_t w, std::uint32_t h) {
    std::vector<std::uint8_t> warped(static_cast<std::size_t>(w) * h * 3);
    const std::int64_t sw = photo.width, sh = photo.height;
    auto px = [&](std::int64_t x, std::int64_t y, int ch) {
        x = std::clamp<std::int64_t>(x, 0, sw - 1);
        y = std::clamp<std::int64_t>(y, 0, sh - 1);
        return static_cast<double>(photo.pixels[(static_cast<std::size_t>(y) * sw + x) * 3 + ch]);
    };
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            const double d = m[6] * x + m[7] * y + m[8];
            double sx = (m[0] * x + m[1] * y + m[2]) / d;
            double sy = (m[3] * x + m[4] * y + m[5]) / d;
            // A zero divisor gives infinity or NaN; clamp would let NaN through to an integer cast
            // that is undefined for it.
            if (!std::isfinite(sx) || !std::isfinite(sy)) sx = sy = 0;
            // One pixel beyond each edge is enough, since px repeats the edge pixel there: at sx =
            // -1 both neighbours, -1 and 0, read column 0.
            sx = std::clamp(sx, -1.0, static_cast<double>(sw));
            sy = std::clamp(sy, -1.0, static_cast<double>(sh));
            const double fx = std::floor(sx), fy = std::floor(sy);
            const double tx = sx - fx, ty = sy - fy;
            const auto ix = static_cast<std::int64_t>(fx), iy = static_cast<std::int64_t>(fy);
            std::uint8_t* out = &warped[(static_cast<std::size_t>(y) * w + x) * 3];
            if (ix >= 0 && iy >= 0 && ix + 1 < sw && iy + 1 < sh) {
                // All four neighbours inside: no clamping to do (the same values as below).
                const std::uint8_t* p00 = &photo.pixels[(static_cast<std::size_t>(iy) * sw + ix) * 3];
                const std::uint8_t* p01 = p00 + static_cast<std::size_t>(sw) * 3;
                for (int ch = 0; ch < 3; ++ch) {
                    const std::uint8_t top = blend(p00[ch], p00[ch + 3], tx);
                    const std::uint8_t bottom = blend(p01[ch], p01[ch + 3], tx);
                    out[ch] = blend(top, bottom, ty);
                }
                continue;
            }
            for (int ch = 0; ch < 3; ++ch) {
                // Rows are blended and cut to whole bytes before the vertical blend, in both
                // branches alike; changing one alone would make pixels near the border differ in
                // rounding from those inside.
                const std::uint8_t top = blend(px(ix, iy, ch), px(ix + 1, iy, ch), tx);
                const std::uint8_t bottom = blend(px(ix, iy + 1, ch), px(ix + 1, iy + 1, ch), tx);
                out[ch] = blend(top, bottom, ty);
            }
        }
    }
    return warped;
}

// A region at least 1.5 times as tall as wide is vertical text: a quarter turn clockwise,
// (x, y) going to (h − 1 − y, x), makes it a line.
void turn_if_vertical(std::vector<std::uint8_t>& warped, std::uint32_t& w, std::uint32_t& h) {
    if (static_cast<float>(h) / static_cast<float>(std::max(w, 1u)) < 1.5f) return;
    std::vector<std::uint8_t> turned(warped.size());
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            // The turned image has rows of h pixels. With w = 2 and h = 3, pixel (0,0) lands at
            // index 2 and (0,2) at index 0.
            const std::size_t to = (static_cast<std::size_t>(x) * h + (h - 1 - y)) * 3;
            const std::size_t from = (static_cast<std::size_t>(y) * w + x) * 3;
            std::copy_n(&warped[from], 3, &turned[to]);
        }
    }
    warped = std::move(turned);
    std::swap(w, h);
}

// The straightened line scaled to `height` (its width following, or at most `fixed_width`),
// then laid out channel-major in [-1, 1], padded with zeros to the tensor's width.
OcrResult<CropTensor> line_tensor(const std::vector<std::uint8_t>& warped, std::uint32_t w, std::uint32_t h,
                                  std::uint32_t height, std::optional<std::uint32_t> fixed_width) {
    const std::uint32_t n = saturate_u32(std::ceil(static_cast<float>(w) / static_cast<float>(h) * height));
    std::uint32_t target, tensor_width;
    if (fixed_width) {
        tensor_width = *fixed_width;
        // With a fixed width of 320, a line of 240 keeps 240 columns and the other 80 stay
        // padding, while one of 500 is squeezed to 320.
        target = std::min(std::max(*fixed_width, 4u), std::max(n, 1u));
    } else {
        target = tensor_width = std::max(n, 4u);
    }
    std::vector<std::uint8_t> resized;
    const std::vector<std::uint8_t>* pixels = &warped;
    if (h != height || w != target) {
        auto r = resample(PixelView{warped, w, h, 3}, target, height, kTriangle);
        if (!r) return ocr_fail(OcrErrorKind::preprocessing, r.error().message);
        resized = std::move(*r);
        pixels = &resized;
    }
    CropTensor out;
    out.width = tensor_width;
    const std::size_t plane = static_cast<std::size_t>(height) * tensor_width;
    out.data.assign(plane * 3, 0.f);
    // A fixed width below 4 can leave target wider than the tensor, so the copy stops at the
    // tensor's edge rather than running into the next row.
    const std::uint32_t cols = std::min(target, tensor_width);
    static const auto normalised = [] {
        std::array<float, 256> t{};
        for (int p = 0; p < 256; ++p) t[p] = (static_cast<float>(p) / 255.f - 0.5f) * 2.f;
        return t;
    }();
    for (std::size_t ch = 0; ch < 3; ++ch) {
        for (std::uint32_t y = 0; y < height; ++y) {
            float* dst = out.data.data() + ch * plane + static_cast<std::size_t>(y) * tensor_width;
            const std::uint8_t* row = pixels->data() + static_cast<std::size_t>(y) * target * 3 + ch;
            for (std::uint32_t x = 0; x < cols; ++x) dst[x] = normalised[row[x * 3]];
        }
    }
    return out;
}

}  // namespace

OcrResult<CropTensor> crop_text_region(const media::DecodedRgb& photo, const Quad& quad, std::uint32_t height,
                                       std::optional<std::uint32_t> fixed_width) {
    const auto c = reading_corners(quad);
    if (degenerate(c)) {
        log::warn(kOcrLogTarget, "[rec] skipping degenerate bbox: {} (area too small or near-collinear)",
                  points_text(quad));
        return ocr_fail(OcrErrorKind::degenerate, "degenerate text region bbox");
    }
    const auto [tl, tr, br, bl] = c;
    // The longer of each pair of opposite sides sets the size: 100.2 and 98 give a width of 101.
    // The minimum of 1 keeps later divisions by h valid.
    std::uint32_t w = std::max(1u, saturate_u32(std::ceil(std::max(distance(tr, tl), distance(br, bl)))));
    std::uint32_t h = std::max(1u, saturate_u32(std::ceil(std::max(distance(br, tr), distance(bl, tl)))));
    // warp_region indexes the pixel buffer unchecked, so a buffer shorter than the dimensions
    // claim must stop here.
    if (photo.width == 0 || photo.height == 0 ||
        photo.pixels.size() < static_cast<std::size_t>(photo.width) * photo.height * 3) {
        return ocr_fail(OcrErrorKind::projection, "warp failed: empty source image");
    }
    // The warp samples through the inverse map: output corners to the quadrilateral.
    const std::array<PointD, 4> out_pts{PointD{0, 0}, PointD{double(w), 0}, PointD{double(w), double(h)},
                                        PointD{0, double(h)}};
    const std::array<PointD, 4> src_pts{PointD{tl.x, tl.y}, PointD{tr.x, tr.y}, PointD{br.x, br.y},
                                        PointD{bl.x, bl.y}};
    // Solving from output to photo gives the inverse map directly, and sampling through it leaves
    // no output pixel unset.
    const auto inv = solve_perspective(out_pts, src_pts);
    if (!inv) return ocr_fail(OcrErrorKind::projection, "Failed to create projection");
    // Detection clamps boxes into the photo, so no side exceeds its diagonal; a larger crop is a
    // caller's bad quadrilateral and would only cost memory.
    if (std::uint64_t{w} > std::uint64_t{photo.width} + photo.height + 2 ||
        std::uint64_t{h} > std::uint64_t{photo.width} + photo.height + 2) {
        log::warn(kOcrLogTarget, "[rec] warp panicked for bbox {} ({}×{}): {} — skipping region", points_text(quad), w,
                  h, "crop larger than the photo");
        return ocr_fail(OcrErrorKind::projection, "warp failed: crop larger than the photo");
    }
    auto warped = warp_region(photo, *inv, w, h);
    // The turn comes before scaling because line_tensor fits the current h to the model's height.
    turn_if_vertical(warped, w, h);
    return line_tensor(warped, w, h, height, fixed_width);
}

DecodedLine ctc_decode(std::span<const float> scores, std::size_t steps, std::size_t classes,
                       std::span<const std::string> keys, bool space_is_last) {
    DecodedLine line;
    float sum = 0;
    std::size_t kept = 0, dropped = 0, max_seen = 0, previous = 0;
    for (std::size_t t = 0; t < steps; ++t) {
        // A row that is cut short, or has no class beyond the blank, is read as a blank step.
        if (classes <= 1 || (t + 1) * classes > scores.size()) {
            previous = 0;
            continue;
        }
        const float* row = scores.data() + t * classes;
        std::size_t best = 0;
        for (std::size_t k = 1; k < classes; ++k) {
            if (row[k] >= row[best]) best = k;  // ties go to the higher class
        }
        max_seen = std::max(max_seen, best);
        if (best == 0) {
            previous = 0;
            continue;
        }
        // A run of one class is one character, and a blank in between starts another: 3, 3, 0, 3
        // gives keys[2] twice.
        if (best == previous) continue;
        // Set before the key lookup, so a run of an unknown class counts as one dropped index.
        previous = best;
        if (best - 1 < keys.size()) {
            line.text += keys[best - 1];
        } else if (space_is_last && best == keys.size() + 1) {
            line.text += ' ';
        } else {
            ++dropped;
            continue;
        }
        // Only the first step of a run adds its score, so the result is a mean over characters,
        // not steps.
        sum += row[best];
        ++kept;
    }
    if (dropped > 0) {
        log::warn("paddleocr_onnx::decode", "[ctc_decode] dropped {} out-of-range indices (keys: {}, max max_idx seen: {}).",
                  dropped, keys.size(), max_seen);
    }
    if (kept == 0) return {};
    line.score = sum / static_cast<float>(kept);
    return line;
}

}  // namespace qm::ocr
