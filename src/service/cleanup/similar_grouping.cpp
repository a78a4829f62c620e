/*
 * Finds pairs of similar vectors and joins them into groups. similar_pairs compares each candidate
 * with the later ones in parallel blocks, skips pairs whose sign sketches differ too much, and
 * keeps the list within the caller's budget by raising the floor or cutting it down to what one
 * grouping needs. The caller renumbers candidates with member_index_for, and cluster_similar then
 * connects members through the pairs, adds the exact groups and sorts by the bytes that can be
 * freed. Pair order carries meaning, since members are numbered as pairs first name them, so steps
 * that drop pairs keep the rest in order.
 */
#include "service/cleanup/similar_grouping.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <filesystem>
#include <functional>

#include <oneapi/tbb/parallel_for.h>

#include "core/log/logger.hpp"
#include "core/runtime.hpp"
#include "core/vector_math.hpp"

namespace qm::service {
namespace {

constexpr std::string_view kLog = "quillmere_lib::cleanup::duplicates";
// Shorter vectors have sketches of at most two words, where sketches_pass would apply its head
// limit alone, so they go unfiltered.
constexpr std::size_t kSketchMinDim = 129;

// Union-find lookup with path halving: each step points x at its grandparent, which shortens later
// searches, so parent changes even on a lookup.
std::uint32_t find_root(std::vector<std::uint32_t>& parent, std::uint32_t x) {
    while (parent[x] != x) {
        parent[x] = parent[parent[x]];
        x = parent[x];
    }
    return x;
}

// The similarity of the keep-th best pair, so that about `keep` pairs stay at it; strictly above
// the current threshold (ties at it must not stall the search) and never above the ceiling.
float raised_threshold(const std::vector<SimilarPair>& pairs, std::size_t keep, float current, float ceiling) {
    std::vector<float> s;
    s.reserve(pairs.size());
    for (const auto& p : pairs) s.push_back(p.similarity);
    // The list must not be empty, or the subtraction wraps. For 0.9, 0.8, 0.75, 0.7 with keep 2
    // and a current threshold of 0.7, s[2] is 0.75 and becomes the next one.
    const std::size_t k = std::min(keep, s.size() - 1);
    std::nth_element(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(k), s.end(), std::greater<>());
    const float next = std::max(s[k], std::nextafter(current, ceiling));
    return std::min(next, ceiling);
}

// Whether each pair is the first in the list to name one of its candidates: the member order of
// the grouping follows those pairs, so the budget never drops them.
std::vector<bool> first_mentions(const std::vector<SimilarPair>& pairs, std::size_t n) {
    // The pairs (0,1), (0,2), (1,2) give true, true, false: the last one names nobody new.
    std::vector<bool> met(n, false), first(pairs.size(), false);
    for (std::size_t k = 0; k < pairs.size(); ++k) {
        const auto& p = pairs[k];
        first[k] = !met[p.i] || !met[p.j];
        met[p.i] = met[p.j] = true;
    }
    return first;
}

void keep_marked(std::vector<SimilarPair>& pairs, const std::vector<bool>& keep) {
    std::size_t kept = 0;
    for (std::size_t k = 0; k < pairs.size(); ++k)
        if (keep[k]) pairs[kept++] = pairs[k];
    pairs.resize(kept);
}

// A first mention stays even below the threshold. Grouping does not connect anything through it
// there, yet it still fixes the member order.
void keep_at_or_first(std::vector<SimilarPair>& pairs, std::size_t n, float threshold) {
    auto keep = first_mentions(pairs, n);
    for (std::size_t k = 0; k < pairs.size(); ++k)
        if (pairs[k].similarity >= threshold) keep[k] = true;
    keep_marked(pairs, keep);
}

// Grouping at `at` uses of the list only which candidates its pairs at `at` connect, each
// member's best similarity among them and the order in which members first appear. A spanning
// forest of those pairs between candidates that can be members, each such candidate's best pair
// among them and every first mention keep all three: at most 3n pairs, in order.
void reduce_to_grouping(std::vector<SimilarPair>& pairs, std::size_t n, float at, const std::vector<bool>* can_join) {
    const auto joins = [&](std::uint32_t c) { return can_join == nullptr || (c < can_join->size() && (*can_join)[c]); };
    constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    std::vector<std::uint32_t> parent(n);
    for (std::uint32_t k = 0; k < n; ++k) parent[k] = k;
    std::vector<std::size_t> best(n, kNone);
    auto keep = first_mentions(pairs, n);
    for (std::size_t k = 0; k < pairs.size(); ++k) {
        const auto& p = pairs[k];
        // Written as a negation so that NaN on either side drops the pair. Candidates that cannot
        // be members are left out because a link through them would vanish when the pairs are
        // renumbered.
        if (!(p.similarity >= at) || !joins(p.i) || !joins(p.j)) continue;
        // On a tie the earlier pair stays the best one.
        for (const auto c : {p.i, p.j})
            if (best[c] == kNone || pairs[best[c]].similarity < p.similarity) best[c] = k;
        const auto a = find_root(parent, p.i);
        const auto b = find_root(parent, p.j);
        // The pair joins two separate trees, so the forest needs it; a pair inside one tree adds
        // no connection.
        if (a != b) {
            parent[b] = a;
            keep[k] = true;
        }
    }
    for (const auto k : best)
        if (k != kNone) keep[k] = true;
    keep_marked(pairs, keep);
}

}  // namespace

// Dimension 512 gives 153.6, floored to 153. The range tests come before the cast because
// converting a float that does not fit is undefined.
std::uint32_t sketch_distance_limit(std::size_t dim) {
    const float l = std::floor(0.3F * static_cast<float>(dim));
    if (!(l > 0)) return 0;
    if (l >= 4294967295.0F) return 0xFFFFFFFFU;
    return static_cast<std::uint32_t>(l);
}

// One bit per value, set for zero and above, so vectors pointing in similar directions tend to
// differ in few bits. 130 values need three words, the last holding two bits.
std::vector<std::uint64_t> sign_sketch(std::span<const float> values) {
    std::vector<std::uint64_t> words((values.size() + 63) / 64, 0);
    for (std::size_t i = 0; i < values.size(); ++i)
        if (values[i] >= 0.0F) words[i / 64] |= std::uint64_t{1} << (i % 64);
    return words;
}

// The count only grows, so the test can stop early. The first two words are held to the head
// limit, and the caller's limit applies from the third on. A pair rejected here never reaches the
// dot product.
bool sketches_pass(std::span<const std::uint64_t> a, std::span<const std::uint64_t> b, std::uint32_t limit) {
    const std::size_t w = std::min(a.size(), b.size());
    std::uint32_t h = 0;
    for (std::size_t k = 0; k < w; ++k) {
        h += static_cast<std::uint32_t>(std::popcount(a[k] ^ b[k]));
        if (k < 2 && h > kSketchHeadLimit) return false;
        if (k >= 2 && h > limit) return false;
    }
    return true;
}

// Each pair comes out once with i < j, ordered by i and then j whatever the thread timing. Nothing
// is returned only when progress asks for a stop.
std::optional<std::vector<SimilarPair>> similar_pairs(std::span<const std::vector<float>> vectors, float threshold,
                                                      const PairProgress& progress, PairBudget* budget) {
    const std::size_t n = vectors.size();
    std::vector<SimilarPair> pairs;
    if (budget != nullptr) {
        // Set before the early return, so the caller reads valid values even with fewer than two
        // vectors.
        budget->floor = threshold;
        budget->reduced = false;
    }
    if (n < 2) return pairs;
    const std::size_t d = vectors[0].size();
    const bool prefilter = d >= kSketchMinDim;
    std::vector<std::vector<std::uint64_t>> sketches;
    const std::uint32_t limit = sketch_distance_limit(d);
    if (prefilter) {
        sketches.resize(n);
        core::parallel_arena().execute([&] {
            tbb::parallel_for(std::size_t{0}, n, [&](std::size_t i) { sketches[i] = sign_sketch(vectors[i]); });
        });
    }
    // Pairs are found at the threshold asked for. Past a raise, a row keeps those at the raised
    // one and those that may be the first to name a candidate (one not named before this block,
    // and the row's own first pair); the join below keeps the true first mentions among them.
    const float search_at = threshold;
    std::vector<bool> met(budget != nullptr ? n : 0, false);
    // The 3n on top is room for what reduce_to_grouping may leave, so a reduced list fits: 1,000
    // vectors and a budget of 5,000,000 give 5,003,000.
    const std::size_t limit_pairs = budget != nullptr ? budget->max_pairs + 3 * n : 0;
    std::vector<std::vector<SimilarPair>> rows(kPairProgressRows);
    for (std::size_t start = 0; start < n; start += kPairProgressRows) {
        if (progress && !progress(start, n)) return std::nullopt;
        const std::size_t end = std::min(n, start + kPairProgressRows);
        // Fixed for the whole block. threshold and met change only after the parallel part has
        // ended, so the tasks read them without a lock, and each task writes its own row.
        const float row_threshold = threshold;
        core::parallel_arena().execute([&] {
            tbb::parallel_for(start, end, [&](std::size_t i) {
                auto& out = rows[i - start];
                out.clear();
                bool named = met.empty() || met[i];
                for (std::size_t j = i + 1; j < n; ++j) {
                    if (prefilter && !sketches_pass(sketches[i], sketches[j], limit)) continue;
                    const float s = core::dot(vectors[i], vectors[j]);
                    // The negated test also drops a NaN similarity.
                    if (!(s >= search_at)) continue;
                    if (s >= row_threshold || !named || (!met.empty() && !met[j]))
                        out.push_back({static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(j), s});
                    // From here on i counts as named, so a later pair in the row needs the raised
                    // threshold or a j not met before this block.
                    named = true;
                }
            });
        });
        // Joined serially in row order, which keeps the list the same from run to run and settles
        // which pair truly names a candidate first.
        for (std::size_t i = start; i < end; ++i) {
            if (budget == nullptr) {
                pairs.insert(pairs.end(), rows[i - start].begin(), rows[i - start].end());
                continue;
            }
            for (const auto& p : rows[i - start]) {
                const bool first = !met[p.i] || !met[p.j];
                met[p.i] = met[p.j] = true;
                if (first || p.similarity >= threshold) pairs.push_back(p);
            }
        }
        if (budget == nullptr || pairs.size() <= limit_pairs) continue;
        // Raising is tried first because the list then still serves thresholds from the new floor
        // up. Aiming at half the budget leaves room for the blocks to come.
        if (threshold < budget->ceiling) {
            threshold = raised_threshold(pairs, budget->max_pairs / 2, threshold, budget->ceiling);
            keep_at_or_first(pairs, n, threshold);
            budget->floor = threshold;
        }
        // Reached when the floor can go no higher and the list is still too long. What remains
        // fits a grouping at the ceiling and no other threshold.
        if (pairs.size() > limit_pairs && !(threshold < budget->ceiling)) {
            reduce_to_grouping(pairs, n, budget->ceiling, budget->can_join);
            budget->reduced = true;
        }
    }
    if (progress) (void)progress(n, n);
    return pairs;
}

// Holds pointers into rows, so the rows must outlive the index and not move. For a repeated path
// the last row wins.
DedupRowIndex index_rows_by_path(std::span<const db::DedupCandidate> rows) {
    DedupRowIndex index;
    for (const auto& r : rows) index[r.path] = &r;
    return index;
}

void retain_rows_in_scope(std::vector<db::DedupCandidate>& rows, const std::unordered_map<std::string, bool>& scope) {
    std::erase_if(rows, [&](const db::DedupCandidate& r) { return !scope.contains(r.path); });
}

std::uint64_t file_size_on_disk(const DuplicatePhoto& photo) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(photo.path, ec);
    // A missing or unreadable file counts as 0 bytes.
    return ec ? 0 : static_cast<std::uint64_t>(size);
}

DuplicatePhoto duplicate_photo_from_row(const db::DedupCandidate& row) {
    DuplicatePhoto p{row.path, 0, static_cast<std::int32_t>(row.width), static_cast<std::int32_t>(row.height),
                     row.datetime, row.content_hash};
    p.file_size = file_size_on_disk(p);
    return p;
}

std::optional<std::uint32_t> member_index_for(std::uint32_t candidate, std::vector<std::optional<std::uint32_t>>& memo,
                                              std::vector<DuplicatePhoto>& members,
                                              std::span<const std::string> candidate_paths,
                                              const DedupRowIndex& rows) {
    if (candidate >= candidate_paths.size() || rows.empty()) return std::nullopt;
    if (memo.size() < candidate_paths.size()) memo.resize(candidate_paths.size());
    // A candidate keeps the number from its first request, so it is added once. One without a row
    // is not remembered and is looked up again.
    if (memo[candidate]) return memo[candidate];
    const auto it = rows.find(candidate_paths[candidate]);
    if (it == rows.end()) return std::nullopt;
    const auto index = static_cast<std::uint32_t>(members.size());
    const auto& row = *it->second;
    // The size stays 0 here; cluster_similar fills it in through size_of when the member lands in
    // a group.
    members.push_back({row.path, 0, static_cast<std::int32_t>(row.width), static_cast<std::int32_t>(row.height),
                       row.datetime, row.content_hash});
    memo[candidate] = index;
    return index;
}

// Everything but the largest file can go: sizes 5, 3 and 2 give 10 - 5 = 5. The comparison keeps
// the unsigned subtraction from wrapping.
std::uint64_t saveable_bytes(const DuplicateGroup& group) {
    std::uint64_t largest = 0;
    for (const auto& p : group.photos) largest = std::max(largest, p.file_size);
    return group.total_size > largest ? group.total_size - largest : 0;
}

DuplicateScanResult cluster_similar(const std::vector<DuplicateGroup>& exact_groups,
                                    const std::vector<DuplicatePhoto>& members, std::span<const SimilarPair> pairs,
                                    float threshold, bool cancelled, const MemberSize& size_of) {
    std::vector<DuplicateGroup> groups = exact_groups;
    const std::size_t m = members.size();
    if (m >= 2) {
        std::vector<std::uint32_t> parent(m);
        std::vector<std::uint64_t> rank(m, 0);
        std::vector<float> best(m, 0.0F);
        for (std::uint32_t k = 0; k < m; ++k) parent[k] = k;
        for (const auto& p : pairs) {
            // The list may reach below this threshold, as a cached one does, so each pair is
            // tested again.
            if (!(p.similarity >= threshold) || p.i >= m || p.j >= m) continue;
            const auto a = find_root(parent, p.i);
            const auto b = find_root(parent, p.j);
            if (a != b) {
                // The tree of lower rank goes under the other, which keeps the trees shallow; rank
                // grows only when both are equal.
                if (rank[a] < rank[b]) parent[a] = b;
                else if (rank[a] > rank[b]) parent[b] = a;
                else {
                    parent[b] = a;
                    ++rank[a];
                }
            }
            // Outside the union test, since a pair within an already joined group may still be a
            // member's best.
            best[p.i] = std::max(best[p.i], p.similarity);
            best[p.j] = std::max(best[p.j], p.similarity);
        }
        // Roots in first-member order keep the numbering stable from run to run.
        std::unordered_map<std::uint32_t, std::size_t> slot;
        std::vector<std::vector<std::uint32_t>> components;
        for (std::uint32_t k = 0; k < m; ++k) {
            const auto root = find_root(parent, k);
            auto [it, fresh] = slot.try_emplace(root, components.size());
            if (fresh) components.emplace_back();
            components[it->second].push_back(k);
        }
        std::size_t made = 0;
        for (const auto& c : components) {
            if (c.size() < 2) continue;
            DuplicateGroup g;
            g.group_id = "similar_" + std::to_string(made++);
            g.group_type = "similar";
            double sum = 0;
            for (const auto k : c) {
                g.photos.push_back(members[k]);
                if (size_of) g.photos.back().file_size = size_of(members[k]);
                g.total_size += g.photos.back().file_size;
                sum += best[k];
            }
            // The mean of each member's best pair. A-B at 0.96 and B-C at 0.93 join all three even
            // if A and C do not pass, and give (0.96 + 0.96 + 0.93) / 3 = 0.95.
            g.similarity = sum / static_cast<double>(c.size());
            groups.push_back(std::move(g));
        }
        log::info(kLog, "[Duplicates] Stage 2 (similar): {} groups @ threshold={:.3f} ({} edges)", made, threshold,
                  pairs.size());
    }
    // Stable, so among groups with equal savings the exact ones stay ahead of the similar ones.
    std::stable_sort(groups.begin(), groups.end(),
                     [](const DuplicateGroup& a, const DuplicateGroup& b) { return saveable_bytes(a) > saveable_bytes(b); });
    DuplicateScanResult r;
    r.total = groups.size();
    for (const auto& g : groups) {
        r.totalPhotos += g.photos.size();
        r.totalSaveableBytes += saveable_bytes(g);
    }
    r.groups = std::move(groups);
    r.cancelled = cancelled;
    return r;
}

}  // namespace qm::service
