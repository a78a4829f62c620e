/*
 * Ranks photos against the others in the same set, so adding or removing one can change the scores
 * of the rest. smart_pick drops repeated paths, loads the rows and hands them to rank_smart_pick,
 * which scales sharpness and pixel count to 0..1, weighs them with the rating and sorts. Rounding
 * comes last, after the order and the reasons are settled on full values.
 */
#include "service/cleanup/smart_pick.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <unordered_set>

namespace qm::service {
namespace {

double round_to(double v, double scale) { return std::round(v * scale) / scale; }

struct Scored {
    const db::SmartPickRow* row;
    double clarity, resolution, score;
};

}  // namespace

// Takes a copy because it sorts; an even count averages the middle two, so {1, 2, 3, 10} gives
// 2.5.
std::optional<double> median_f64(std::vector<double> values) {
    if (values.empty()) return std::nullopt;
    std::ranges::sort(values);
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

std::vector<SmartPickItem> rank_smart_pick(std::span<const db::SmartPickRow> rows) {
    std::vector<SmartPickItem> out;
    if (rows.empty()) return out;
    if (rows.size() == 1) {
        out.push_back({rows[0].path, 100, true, 1, 1, rows[0].rating, "唯一候选"});
        return out;
    }
    std::vector<double> measured;
    // A negative blur score means unmeasured and stays out of the range and the median.
    for (const auto& r : rows)
        if (r.blur_score >= 0) measured.push_back(r.blur_score);
    double lo = 0, range = 1;
    if (!measured.empty()) {
        const auto [mn, mx] = std::ranges::minmax(measured);
        lo = mn;
        // The lower bound prevents a division by zero when all scores are equal; each measured
        // photo then gets clarity 0.
        range = std::max(mx - mn, 0.000001);
    }
    const auto median = median_f64(measured);
    const auto clarity_of = [&](double score) { return std::clamp((score - lo) / range, 0.0, 1.0); };
    std::int64_t pmin = INT64_MAX, pmax = INT64_MIN;
    for (const auto& r : rows) {
        const auto px = static_cast<std::int64_t>(r.width) * r.height;
        pmin = std::min(pmin, px);
        pmax = std::max(pmax, px);
    }
    std::vector<Scored> scored;
    for (const auto& r : rows) {
        // An unmeasured photo takes the set's median: with 100, 200 and 400 measured it gets (200
        // - 100) / 300 = 0.33, and 0.5 when nothing was measured.
        const double clarity = r.blur_score >= 0 ? clarity_of(r.blur_score) : median ? clarity_of(*median) : 0.5;
        const auto px = static_cast<std::int64_t>(r.width) * r.height;
        const double resolution =
            pmin == pmax ? 1.0
                         : std::clamp(static_cast<double>(px - pmin) / static_cast<double>(pmax - pmin), 0.0, 1.0);
        const double rating = std::clamp(r.rating / 5.0, 0.0, 1.0);
        // Clarity 0.5, resolution 1 and rating 3 give 25 + 30 + 12 = 67.
        scored.push_back({&r, clarity, resolution, 50 * clarity + 30 * resolution + 20 * rating});
    }
    // Stable, so photos with equal scores keep the order of the rows.
    std::ranges::stable_sort(scored, [](const Scored& a, const Scored& b) { return a.score > b.score; });
    for (std::size_t k = 0; k < scored.size(); ++k) {
        const auto& s = scored[k];
        std::string reason;
        if (k == 0) {
            reason = s.row->rating >= 4        ? "清晰度高且已标记优质"
                     : s.clarity >= 0.8        ? "画面最清晰"
                     : s.resolution >= 0.8     ? "分辨率最高"
                                               : "综合表现最佳";
        } else {
            reason = s.clarity < 0.3 ? "画面较模糊" : s.resolution < 0.3 ? "分辨率较低" : "备选";
        }
        // A runner-up less than one point behind is called a tie, whatever reason it got above.
        if (k == 1 && scored[0].score - s.score < 1) reason = "与最佳并列";
        out.push_back({s.row->path, round_to(s.score, 10), k == 0, round_to(s.clarity, 100),
                       round_to(s.resolution, 100), s.row->rating, std::move(reason)});
    }
    return out;
}

Result<std::vector<SmartPickItem>> smart_pick(db::LibraryDatabase* db, std::vector<std::string> paths) {
    if (paths.empty()) return std::vector<SmartPickItem>{};
    if (db == nullptr) return fail("DB 未初始化");
    // One row per path, even when the query's chunks would each find a repeated one.
    std::unordered_set<std::string> seen;
    std::erase_if(paths, [&](const std::string& p) { return !seen.insert(p).second; });
    auto rows = db::get_photos_for_smart_pick(*db, paths);
    if (!rows) return std::unexpected(rows.error());
    // An error only when no path has a row; otherwise the rows found are ranked.
    if (rows->empty()) return fail("输入的照片均不在索引中");
    return rank_smart_pick(*rows);
}

}  // namespace qm::service
