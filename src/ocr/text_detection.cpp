/*
 * Prepares a photo for the text-detection model and turns the model's probability map back into
 * text boxes. The photo is shrunk if needed, normalised into three colour planes and padded to
 * multiples of 32, and the scale and photo size are kept with the tensor for the way back. The map
 * is then cut at a threshold, its borders are traced, and each border is fitted with a rectangle,
 * scored, grown outwards and fitted again. Boxes that are too small or score too low drop out
 * along the way, and the rest are scaled to photo pixels.
 */
#include "ocr/text_detection.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include <opencv2/imgproc.hpp>
#include <polyclipping/clipper.hpp>

#include "media/decode/resampler.hpp"

namespace qm::ocr {
namespace {

constexpr float kMean[3] = {0.485f, 0.456f, 0.406f};
constexpr float kStd[3] = {0.229f, 0.224f, 0.225f};
constexpr float kBinaryThreshold = 0.3f;
// Limits the borders examined, not the boxes returned; borders past this count are ignored even if
// earlier ones were rejected.
constexpr std::size_t kMaxCandidates = 1000;
constexpr float kMinShortSide = 3.0f;
constexpr float kUnclipRatio = 2.0f;
constexpr double kMaxArcStep = 0.2;  // radians
constexpr float kMinExpandedSide = 5.0f;
// Measured in photo pixels after scaling back, whereas the other two side limits apply to map
// pixels.
constexpr float kMinFinalSide = 3.0f;
// Clipper works on integers: map coordinates are scaled so the offset keeps sub-pixel detail.
constexpr double kClipperScale = 1024.0;

// 33 becomes 64, while 64 stays 64.
std::uint32_t round_up_32(std::uint32_t v) { return (v + 31) / 32 * 32; }

int trunc_to_int(float v) {
    // Converting NaN or an out-of-range float to int is undefined behaviour, so those values are
    // settled before the cast.
    if (std::isnan(v)) return 0;
    // The largest int is rounded up to 2^31 as a float, which no longer fits an int; hence "or
    // equal".
    if (v >= static_cast<float>(std::numeric_limits<int>::max())) return std::numeric_limits<int>::max();
    if (v <= static_cast<float>(std::numeric_limits<int>::min())) return std::numeric_limits<int>::min();
    return static_cast<int>(v);
}

// The unclip: the quadrilateral offset outwards by `distance`; the largest resulting polygon.
std::vector<PointD> unclip(const Quad& q, float distance) {
    ClipperLib::Path path;
    for (const auto& p : q) {
        path.push_back({static_cast<ClipperLib::cInt>(std::llround(static_cast<double>(p.x) * kClipperScale)),
                        static_cast<ClipperLib::cInt>(std::llround(static_cast<double>(p.y) * kClipperScale))});
    }
    const double delta = static_cast<double>(distance) * kClipperScale;
    ClipperLib::ClipperOffset offset;
    // Clipper's round joins take arcs of 2·acos(1 − tolerance / delta); a step of at most
    // 0.2 rad needs a tolerance of delta·(1 − cos 0.1).
    offset.ArcTolerance = std::max(0.25, delta * (1.0 - std::cos(kMaxArcStep / 2)));
    offset.AddPath(path, ClipperLib::jtRound, ClipperLib::etClosedPolygon);
    ClipperLib::Paths solution;
    offset.Execute(solution, delta);
    const ClipperLib::Path* best = nullptr;
    double best_area = -1;
    for (const auto& p : solution) {
        // The sign of the area depends on the direction of the ring, so sizes are compared without
        // it.
        const double a = std::abs(ClipperLib::Area(p));
        if (a >= best_area) {
            best_area = a;
            best = &p;
        }
    }
    std::vector<PointD> out;
    if (!best) return out;
    // Divides the scale out again, so callers get map coordinates with fractions.
    for (const auto& p : *best) out.push_back({p.X / kClipperScale, p.Y / kClipperScale});
    return out;
}

}  // namespace

OcrResult<DetInput> prepare_det_input(const media::DecodedRgb& photo) {
    const std::uint32_t w0 = photo.width, h0 = photo.height;
    if (w0 == 0 || h0 == 0) return ocr_fail(OcrErrorKind::model, fmt::format("image has a zero side ({}x{})", w0, h0));
    // Capped at 1, so a photo already within the limit keeps its size and is never enlarged.
    const float s = std::min(static_cast<float>(kDetMaxSide) / static_cast<float>(std::max(w0, h0)), 1.0f);
    const auto w = static_cast<std::uint32_t>(std::max(0.f, static_cast<float>(w0) * s));
    const auto h = static_cast<std::uint32_t>(std::max(0.f, static_cast<float>(h0) * s));
    // The cast cuts off fractions, so a very long and thin photo can shrink to a side of 0.
    if (w == 0 || h == 0) {
        return ocr_fail(OcrErrorKind::model, fmt::format("resized image has a zero side ({}x{})", w, h));
    }
    std::vector<std::uint8_t> resized;
    // Points at the photo's own buffer unless a resize is needed, which spares a copy of the
    // pixels.
    const std::vector<std::uint8_t>* pixels = &photo.pixels;
    if (w != w0 || h != h0) {
        auto r = resample(PixelView{photo.pixels, w0, h0, 3}, w, h, kTriangle);
        if (!r) return ocr_fail(OcrErrorKind::preprocessing, r.error().message);
        resized = std::move(*r);
        pixels = &resized;
    } else if (photo.pixels.size() < static_cast<std::size_t>(w0) * h0 * 3) {
        return ocr_fail(OcrErrorKind::image, "pixel buffer shorter than the image");
    }
    DetInput in;
    in.padded_width = round_up_32(w);
    in.padded_height = round_up_32(h);
    in.scale = s;
    in.photo_width = w0;
    in.photo_height = h0;
    // The tensor holds three full planes one after another, while the photo's pixels are
    // interleaved; the size is that of the padded image.
    const std::size_t plane = static_cast<std::size_t>(in.padded_width) * in.padded_height;
    in.tensor.resize(plane * 3);
    // Each channel's 256 values, computed by the same expression once instead of per pixel.
    static const auto normalised = [] {
        std::array<std::array<float, 256>, 3> t{};
        for (std::size_t c = 0; c < 3; ++c)
            for (int p = 0; p < 256; ++p) t[c][p] = (static_cast<float>(p) / 255.f - kMean[c]) / kStd[c];
        return t;
    }();
    for (std::size_t c = 0; c < 3; ++c) {
        float* dst = in.tensor.data() + c * plane;
        const auto& table = normalised[c];
        for (std::uint32_t y = 0; y < h; ++y) {
            // Starts at the channel's byte in the row's first pixel; stepping by 3 below then
            // stays in that channel.
            const std::uint8_t* row = pixels->data() + static_cast<std::size_t>(y) * w * 3 + c;
            float* out = dst + static_cast<std::size_t>(y) * in.padded_width;
            for (std::uint32_t x = 0; x < w; ++x) out[x] = table[row[x * 3]];
            // Padding is black, normalised like any other pixel (not 0).
            std::fill(out + w, out + in.padded_width, table[0]);
        }
        // Fills the rows below the image. A 100 by 50 image is padded to 128 by 64: 28 columns on
        // the right and 14 rows here.
        std::fill(dst + static_cast<std::size_t>(h) * in.padded_width, dst + plane, table[0]);
    }
    return in;
}

// The bitmap must hold at least width times height bytes, as that many are copied. Zero cells are
// background and the others foreground.
std::vector<std::vector<PointI>> trace_borders(std::span<const std::uint8_t> bitmap, std::uint32_t width,
                                               std::uint32_t height) {
    std::vector<std::vector<PointI>> out;
    if (width == 0 || height == 0) return out;
    // findContours works on a copy: the caller's bitmap stays as it was.
    cv::Mat image(static_cast<int>(height), static_cast<int>(width), CV_8UC1);
    std::copy(bitmap.begin(), bitmap.begin() + static_cast<std::ptrdiff_t>(std::size_t{width} * height), image.data);
    std::vector<std::vector<cv::Point>> contours;
    // Borders of holes are listed along with outer ones, without nesting, and every border pixel
    // is kept instead of just the ends of straight runs.
    cv::findContours(image, contours, cv::RETR_LIST, cv::CHAIN_APPROX_NONE);
    // OpenCV 4.6 hands the RETR_LIST borders back last-found first; restore the raster order.
    std::reverse(contours.begin(), contours.end());
    out.reserve(contours.size());
    for (const auto& c : contours) {
        std::vector<PointI> pts;
        pts.reserve(c.size());
        for (const auto& p : c) pts.push_back({p.x, p.y});
        out.push_back(std::move(pts));
    }
    return out;
}

// Averages the map over the cells the box covers, not over its upright bounds, so a slanted box is
// not marked down for the background in its corners.
float box_score(std::span<const float> map, std::uint32_t width, std::uint32_t height, const Quad& box) {
    if (width == 0 || height == 0) return 0.f;
    float fx_min = std::numeric_limits<float>::infinity(), fx_max = -fx_min, fy_min = fx_min, fy_max = -fx_min;
    for (const auto& p : box) {
        fx_min = std::min(fx_min, std::floor(p.x));
        fx_max = std::max(fx_max, std::ceil(p.x));
        fy_min = std::min(fy_min, std::floor(p.y));
        fy_max = std::max(fy_max, std::ceil(p.y));
    }
    auto clampi = [](float v, std::uint32_t hi) {
        // Written as a negation so that NaN also goes to 0. The upper limit of hi - 1 relies on
        // the zero-size check above, as hi is unsigned.
        if (!(v > 0)) return std::int64_t{0};
        return std::min<std::int64_t>(static_cast<std::int64_t>(v), hi - 1);
    };
    const std::int64_t xmin = clampi(fx_min, width), xmax = clampi(fx_max, width);
    const std::int64_t ymin = clampi(fy_min, height), ymax = clampi(fy_max, height);
    if (xmax < xmin || ymax < ymin) return 0.f;
    // Covers just the clamped bounds, with both ends included: columns 10 to 14 make a mask 5
    // wide.
    cv::Mat mask = cv::Mat::zeros(static_cast<int>(ymax - ymin + 1), static_cast<int>(xmax - xmin + 1), CV_8UC1);
    // Moves the box into the mask's own coordinates, whose origin is (xmin, ymin) in the map.
    const Quad shifted = shift_box(box, static_cast<std::uint64_t>(xmin), static_cast<std::uint64_t>(ymin));
    std::vector<cv::Point> poly;
    for (const auto& p : shifted) poly.push_back({trunc_to_int(p.x), trunc_to_int(p.y)});
    const cv::Point* pts = poly.data();
    const int npts = 4;
    cv::fillPoly(mask, &pts, &npts, 1, cv::Scalar(1));
    double sum = 0;
    std::size_t count = 0;
    for (std::int64_t y = ymin; y <= ymax; ++y) {
        const std::uint8_t* m = mask.ptr<std::uint8_t>(static_cast<int>(y - ymin));
        const float* row = map.data() + static_cast<std::size_t>(y) * width;
        for (std::int64_t x = xmin; x <= xmax; ++x) {
            if (m[x - xmin]) {
                sum += row[x];
                ++count;
            }
        }
    }
    // A box that covers no cell scores 0 instead of dividing by zero.
    return count ? static_cast<float>(sum / static_cast<double>(count)) : 0.f;
}

std::vector<TextBox> boxes_from_map(std::span<const float> map, std::uint32_t map_width, std::uint32_t map_height,
                                    const DetInput& input, float box_threshold) {
    std::vector<TextBox> boxes;
    const std::size_t cells = static_cast<std::size_t>(map_width) * map_height;
    // The map's size comes from the model's reported shape, so a buffer with fewer values than
    // that gives no boxes instead of a read past its end.
    if (cells == 0 || map.size() < cells) return boxes;
    std::vector<std::uint8_t> bitmap(cells);
    for (std::size_t i = 0; i < cells; ++i) bitmap[i] = map[i] > kBinaryThreshold ? 255 : 0;
    const auto borders = trace_borders(bitmap, map_width, map_height);
    // A photo shrunk to half has scale 0.5, so map coordinates are doubled on the way back.
    const float back = 1.0f / input.scale;
    const std::size_t n = std::min(borders.size(), kMaxCandidates);
    for (std::size_t i = 0; i < n; ++i) {
        const auto& border = borders[i];
        if (border.size() < 4) continue;
        std::vector<PointF> pts;
        pts.reserve(border.size());
        for (const auto& p : border) pts.push_back({static_cast<float>(p.x), static_cast<float>(p.y)});
        const MinAreaBox fit = min_area_box(pts);
        if (fit.short_side < kMinShortSide) continue;
        // Scored on the tight rectangle before it is grown; the wider one would take in background
        // and lower the mean. This score is the one returned with the box.
        const float score = box_score(map, map_width, map_height, fit.corners);
        if (box_threshold > score) continue;
        double shoelace = 0;
        float perimeter = 0;
        // Sums the shoelace terms and the side lengths in one pass over the corners; the modulo
        // closes the last side back to corner 0.
        for (std::size_t k = 0; k < 4; ++k) {
            const auto& a = fit.corners[k];
            const auto& b = fit.corners[(k + 1) % 4];
            shoelace += static_cast<double>(a.x) * b.y - static_cast<double>(b.x) * a.y;
            perimeter += distance(a, b);
        }
        const float area = static_cast<float>(std::abs(shoelace) * 0.5);
        // A 100 by 20 rectangle has area 2000 and perimeter 240, so each side moves out by 2000 *
        // 2 / 240, about 16.7, giving roughly 133 by 53. The lower bound of 1 keeps a tiny
        // perimeter from inflating the distance.
        const float dist = area * kUnclipRatio / std::max(perimeter, 1.0f);
        // Drops boxes without area, and the negated form also catches NaN before it reaches the
        // integer conversion in unclip.
        if (!(dist > 0)) continue;
        const auto ring = unclip(fit.corners, dist);
        if (ring.empty()) continue;
        std::array<PointD, 4> rect;
        // The grown outline has rounded corners and many points, so it is reduced to a rectangle
        // again; fewer than 4 points cannot give one.
        if (ring.size() < 4 || !min_area_rect(ring, rect)) continue;
        Quad expanded;
        for (std::size_t k = 0; k < 4; ++k) expanded[k] = {static_cast<float>(rect[k].x), static_cast<float>(rect[k].y)};
        expanded = order_corners(expanded);
        const MinAreaBox refit = min_area_box(expanded);
        if (refit.short_side < kMinExpandedSide) continue;
        const Quad mapped =
            order_corners(scale_box(refit.corners, back, back, input.photo_width, input.photo_height));
        // Corner 0 is measured to its two neighbours, which gives the box's two side lengths. This
        // depends on the corners having been put in order just before.
        if (distance(mapped[0], mapped[1]) <= kMinFinalSide || distance(mapped[0], mapped[3]) <= kMinFinalSide) continue;
        boxes.push_back({mapped, score});
    }
    return boxes;
}

}  // namespace qm::ocr
