/*
 * Turns the library's dated photos into groups and writes them out as one JSON text.
 * generate_moments parses each row's capture time, loads the vectors and hands both to
 * cluster_moments, which cuts the list at long pauses. cluster_span then links alike photos inside
 * one stretch through a Forest, and build_moment describes each group that is large enough.
 * Candidates must arrive in capture order, since the cuts, the start and end times and the order
 * of groups rest on it. Calls share only the mutex held while the file is replaced.
 */
#include "service/places/moments.hpp"

#include <algorithm>
#include <cstdint>
#include <cmath>
#include <mutex>
#include <numeric>
#include <span>

#include <oneapi/tbb/parallel_for.h>

#include "core/log/logger.hpp"
#include "core/runtime.hpp"
#include "core/vector_math.hpp"
#include "db/photo_library.hpp"
#include "platform/data_dirs.hpp"
#include "platform/file_io.hpp"

namespace qm::service {
namespace {

constexpr std::string_view kLog = "quillmere_lib::service::moments";

// Allocated once and not freed, so a thread still writing while the process exits finds a live
// mutex.
std::mutex& moments_writer() {
    static auto& m = *new std::mutex;
    return m;
}

// Takes ASCII digits only, so a sign or a space gives nothing. There is no overflow check: the
// callers pass two or four characters.
std::optional<int> digits(std::string_view s) {
    int v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
    }
    return v;
}

// Days from 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // January and February count as the end of the year before, which puts the leap day last in
    // the shifted year.
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // Day of the shifted year, with 1 March as 0. For 1970-01-01 the year is 1969, era 4, yoe 369,
    // doy 306 and doe 135080; 4 * 146097 + 135080 - 719468 is 0.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool is_leap_year(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// With the sums of squares the caller already holds.
float cosine(const std::vector<float>& a, float na, const std::vector<float>& b, float nb) {
    // na and nb are squared lengths, hence the roots below. The caller keeps zeros out, as they
    // would divide by zero; vectors of different sizes count as unrelated.
    if (a.size() != b.size()) return 0;
    return core::dot(a, b) / (std::sqrt(na) * std::sqrt(nb));
}

// A union-find over span positions: path halving, the earlier photo's root under the later's.
struct Forest {
    std::vector<std::size_t> parent;
    explicit Forest(std::size_t n) : parent(n) { std::iota(parent.begin(), parent.end(), 0); }
    std::size_t find(std::size_t x) {
        while (parent[x] != x) {
            // Each step hangs x on its grandparent, so later searches along the same path are
            // shorter.
            parent[x] = parent[parent[x]];
            x = parent[x];
        }
        return x;
    }
    void link(std::size_t earlier, std::size_t later) {
        const auto a = find(earlier), b = find(later);
        if (a != b) parent[a] = b;
    }
    // Points every position straight at its root, so that root_of reads one step while
    // other threads read too.
    void flatten() {
        for (std::size_t x = 0; x < parent.size(); ++x) parent[x] = find(x);
    }
    std::size_t root_of(std::size_t x) const { return parent[x]; }  // right after flatten
};

// Rows of links found at once between two joins of the forest: what they hold stays bounded
// (rows x span), where all the rows of a span of photos taken at one instant held every pair.
constexpr std::size_t kLinkRowsPerJoin = 64;

std::string title_of(const std::string& start) {
    // A byte of the form 10xxxxxx continues a UTF-8 character, so the text is cut after ten bytes
    // only where a character ends. "2024-05-01 10:20:30" becomes "2024-05-01".
    if (start.size() > 10 && (static_cast<unsigned char>(start[10]) & 0xC0) != 0x80) return start.substr(0, 10);
    return start;
}

// The three lists run in parallel, one entry per member in capture order, and must not be empty:
// the first member gives the id and start, the last one the end.
Moment build_moment(const std::vector<const MomentCandidate*>& members,
                    const std::vector<const std::vector<float>*>& vecs, const std::vector<float>& norms,
                    const MomentParams& params) {
    Moment m;
    const auto& first = *members.front();
    m.id = "m_" + std::to_string(first.seconds);
    m.start = first.datetime;
    m.title = title_of(m.start);
    m.end = members.back()->datetime;
    std::size_t cover = 0;
    // A photo without a vector is linked to nothing and so stands alone in its group. With two or
    // more members every pointer in vecs is therefore set; a single member is its own cover.
    if (members.size() > 1) {
        double lo = 0, hi = 0;
        for (std::size_t i = 0; i < members.size(); ++i) {
            // An unscored photo has a negative score and counts as 0, the least sharp.
            const double s = std::max(members[i]->blur_score, 0.0);
            if (i == 0 || s < lo) lo = s;
            if (i == 0 || s > hi) hi = s;
        }
        // The floor avoids dividing by zero when all members are equally sharp; the sharpness part
        // is then 0 and the cosine decides.
        const double range = std::max(hi - lo, 0.000000001);
        std::vector<float> mean(vecs.front()->size(), 0.0f);
        for (const auto* v : vecs) {
            for (std::size_t k = 0; k < mean.size() && k < v->size(); ++k) mean[k] += (*v)[k];
        }
        for (auto& x : mean) x /= static_cast<float>(members.size());
        const float mean_norm = core::sum_of_squares(mean);
        double best = 0;
        for (std::size_t i = 0; i < members.size(); ++i) {
            const float c = (norms[i] == 0 || mean_norm == 0) ? 0.0f : cosine(*vecs[i], norms[i], mean, mean_norm);
            // Half for sharpness within the group, half for closeness to the mean vector. With
            // scores from 100 to 300, a photo of 200 and cosine 0.9 gets 0.25 + 0.45 = 0.70.
            const double score = 0.5 * (std::max(members[i]->blur_score, 0.0) - lo) / range + 0.5 * c;
            // The strict comparison leaves a tie with the earliest photo.
            if (i == 0 || score > best) {
                best = score;
                cover = i;
            }
        }
    }
    m.cover = members[cover]->path;
    // Keeps the earliest max_photos paths. Cover and end come from the whole group, so they may
    // belong to a photo beyond this list.
    for (std::size_t i = 0; i < members.size() && i < params.max_photos; ++i) m.photos.push_back(members[i]->path);
    return m;
}

void cluster_span(std::span<const MomentCandidate> span, const VectorMap& vectors, const MomentParams& params,
                  std::size_t parallel_from, std::vector<Moment>& out) {
    const std::size_t n = span.size();
    if (n < params.min_photos) return;
    std::vector<const std::vector<float>*> vecs(n, nullptr);
    std::vector<float> norms(n, 0.0f);
    for (std::size_t i = 0; i < n; ++i) {
        auto it = vectors.find(span[i].path);
        // Photos with no vector, an empty one or an all-zero one keep a null pointer. They take no
        // part in linking, which also keeps zero norms out of cosine.
        if (it == vectors.end() || it->second.empty()) continue;
        const float s = core::sum_of_squares(it->second);
        if (s == 0) continue;
        // Points into the caller's map, which must stay unchanged until the span is done.
        vecs[i] = &it->second;
        norms[i] = s;
    }
    // The links of each earlier photo, found a few rows at a time (in parallel for long spans)
    // and joined in the serial order before the next rows. A pair already in one group needs no
    // link: the groups are the same, and a span of alike photos costs one pass, not every pair.
    Forest forest(n);
    const bool parallel = n >= parallel_from && n > 1;
    // Serial work joins after every row, so the root test in the next row already knows all
    // earlier links. Parallel work trades some repeated comparisons for 64 rows at a time.
    const std::size_t rows_per_join = parallel ? kLinkRowsPerJoin : 1;
    std::vector<std::vector<std::uint32_t>> links(rows_per_join);
    for (std::size_t from = 0; from < n; from += rows_per_join) {
        const std::size_t to = std::min(n, from + rows_per_join);
        auto row = [&](std::size_t i) {
            // Each row writes only its own list and the forest is only read while rows run, so the
            // threads need no lock.
            auto& found = links[i - from];
            found.clear();
            if (!vecs[i]) return;
            // Valid because the forest is flat here: at first every position is its own root, and
            // later each round ends with flatten.
            const std::size_t root = forest.root_of(i);
            // Similarity is symmetric, so looking only at later photos covers each pair once.
            for (std::size_t k = i + 1; k < n; ++k) {
                if (!vecs[k] || forest.root_of(k) == root) continue;
                if (cosine(*vecs[i], norms[i], *vecs[k], norms[k]) >= params.sim_threshold) {
                    found.push_back(static_cast<std::uint32_t>(k));
                }
            }
        };
        if (parallel) {
            core::parallel_arena().execute([&] { tbb::parallel_for(from, to, row); });
        } else {
            for (std::size_t i = from; i < to; ++i) row(i);
        }
        // Joining starts after all rows of the round are finished, and goes in row order whichever
        // thread found the links.
        for (std::size_t i = from; i < to; ++i) {
            for (auto k : links[i - from]) forest.link(i, k);
        }
        forest.flatten();
    }
    // Groups in order of their earliest member; members in span order.
    std::vector<std::size_t> group_of_root(n, SIZE_MAX);
    std::vector<std::vector<std::size_t>> groups;
    for (std::size_t i = 0; i < n; ++i) {
        const auto r = forest.find(i);
        // SIZE_MAX marks a root that has no group yet. With four photos and one link between 0 and
        // 2, the roots are 2, 1, 2, 3 and the groups {0, 2}, {1}, {3}.
        if (group_of_root[r] == SIZE_MAX) {
            group_of_root[r] = groups.size();
            groups.emplace_back();
        }
        groups[group_of_root[r]].push_back(i);
    }
    for (const auto& g : groups) {
        if (g.size() < params.min_photos) continue;
        std::vector<const MomentCandidate*> members;
        std::vector<const std::vector<float>*> gv;
        std::vector<float> gn;
        for (auto i : g) {
            members.push_back(&span[i]);
            gv.push_back(vecs[i]);
            gn.push_back(norms[i]);
        }
        out.push_back(build_moment(members, gv, gn, params));
    }
}

}  // namespace

std::optional<MomentCandidate> parse_capture_datetime(const db::MomentPhoto& row) {
    const std::string_view t = row.datetime;
    // The length is tested first, so the fixed positions here and the substr calls below are in
    // range.
    if (t.size() != 19 || t[4] != '-' || t[7] != '-' || t[10] != ' ' || t[13] != ':' || t[16] != ':') {
        return std::nullopt;
    }
    const auto y = digits(t.substr(0, 4)), mo = digits(t.substr(5, 2)), d = digits(t.substr(8, 2));
    const auto h = digits(t.substr(11, 2)), mi = digits(t.substr(14, 2)), s = digits(t.substr(17, 2));
    if (!y || !mo || !d || !h || !mi || !s) return std::nullopt;
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month must be checked before it indexes kDays.
    if (*mo < 1 || *mo > 12 || *d < 1) return std::nullopt;
    const int month_days = kDays[*mo - 1] + (*mo == 2 && is_leap_year(*y) ? 1 : 0);
    if (*d > month_days || *h > 23 || *mi > 59 || *s > 59) return std::nullopt;
    // The day count is 64-bit, which makes the whole sum 64-bit. 1970-01-02 01:00:00 gives 86400 +
    // 3600 = 90000.
    const std::int64_t seconds =
        days_from_civil(*y, static_cast<unsigned>(*mo), static_cast<unsigned>(*d)) * 86400 + *h * 3600 + *mi * 60 + *s;
    return MomentCandidate{row.path, row.datetime, seconds, row.blur_score};
}

std::vector<Moment> cluster_moments(const std::vector<MomentCandidate>& candidates, const VectorMap& vectors,
                                    const MomentParams& params, std::size_t parallel_from) {
    std::vector<Moment> out;
    std::size_t begin = 0;
    for (std::size_t i = 1; i <= candidates.size(); ++i) {
        // The index runs one past the end to close the last span, and the size test comes first so
        // that nothing is read there. With a gap of 10800, the times 0, 10800 and 21601 give the
        // spans {0, 10800} and {21601}: a pause equal to the gap does not break.
        if (i == candidates.size() || candidates[i].seconds - candidates[i - 1].seconds > params.time_gap_secs) {
            if (i > begin) {
                cluster_span(std::span(candidates).subspan(begin, i - begin), vectors, params, parallel_from, out);
            }
            begin = i;
        }
    }
    return out;
}

std::filesystem::path moments_json_path() { return platform::roaming_data_dir() / "quillmere" / "moments.json"; }

Result<std::vector<Moment>> generate_moments(db::LibraryDatabase* db, const AllVectors& all_vectors,
                                             const MomentParams& params, const std::filesystem::path& file) {
    log::info(kLog, "[Moments] 开始生成：gap={}s, sim={}, min={}, max={}", params.time_gap_secs, params.sim_threshold,
              params.min_photos, params.max_photos);
    if (db == nullptr) return fail_text("DB 未初始化");
    auto rows = db::get_photos_for_moments(*db);
    if (!rows) return std::unexpected(rows.error());
    auto list = all_vectors();
    if (!list) return std::unexpected(list.error());
    VectorMap vectors;
    vectors.reserve(list->size());
    // If a path occurs twice, its last vector counts.
    for (auto& [path, v] : *list) vectors.insert_or_assign(std::move(path), std::move(v));
    std::vector<MomentCandidate> candidates;
    candidates.reserve(rows->size());
    for (const auto& r : *rows) {
        // Rows whose capture time does not parse are left out rather than failing the run.
        if (auto c = parse_capture_datetime(r)) candidates.push_back(std::move(*c));
    }
    std::vector<Moment> moments;
    // With too few candidates the list stays empty and is still written, so it replaces the
    // moments of an earlier run.
    if (candidates.size() >= params.min_photos) moments = cluster_moments(candidates, vectors, params);

    const std::string text = moments_text(moments);
    {
        // The lock covers the write, not the computation: of two runs at once, the one that writes
        // last determines the file.
        std::lock_guard lock(moments_writer());
        std::error_code ignored;
        // A failure here is not reported by itself; if the folder is really missing, the write
        // below fails and gives the error.
        std::filesystem::create_directories(file.parent_path(), ignored);
        if (auto w = platform::write_file_atomic(file, text); !w) {
            return fail_text(ErrorCode::io, "写入 moments.json 失败: " + w.error().message);
        }
    }
    log::info(kLog, "[Moments] 生成 {} 个 Moments，已缓存到 {}", moments.size(), file.string());
    return moments;
}

Result<std::vector<Moment>> generate_moments(db::LibraryDatabase* db, const MomentParams& params) {
    // The lambda as second argument selects the overload above, which then uses the default file.
    return generate_moments(db, [] { return db::PhotoLibrary::shared().all_vectors(); }, params);
}

Result<std::vector<Moment>> read_moments(const std::filesystem::path& file) {
    std::error_code ec;
    if (!std::filesystem::exists(file, ec)) return std::vector<Moment>{};
    auto text = platform::read_file(file);
    // An unreadable file and an unparsable one get different codes, io and corrupt, so a caller
    // can tell them apart.
    if (!text) return fail_text(ErrorCode::io, "读取 moments.json 失败: " + text.error().message);
    auto list = parse_moments(*text);
    if (!list) return fail_text(ErrorCode::corrupt, "解析 moments.json 失败: " + list.error().message);
    return list;
}

}  // namespace qm::service
