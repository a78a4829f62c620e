/*
 * Finds duplicate photos in two stages and remembers the last full result. Rows with equal
 * fingerprints form exact groups; the vectors of the remaining photos are scaled to unit length,
 * paired by similar_pairs and grouped by cluster_similar. find_duplicates asks the cache first,
 * and a hit skips both stages and only regroups. All library data comes through the
 * DuplicateSources functions. The cancel flag is shared by the whole process: a scan clears it at
 * its start, reads it after stage 1 and hands it to the progress object of the pair search.
 */
#include "service/cleanup/duplicate_scan.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <unordered_map>

#include "core/log/logger.hpp"
#include "core/vector_math.hpp"
#include "db/photo_library.hpp"
#include "db/vec/vec_store.hpp"
#include "service/cleanup/duplicates_cache.hpp"
#include "service/cleanup/scope_key.hpp"
#include "service/cleanup/similar_stage_progress.hpp"

namespace qm::service {
namespace {

constexpr std::string_view kLog = "quillmere_lib::cleanup::duplicates";
using Clock = std::chrono::steady_clock;

float seconds_since(Clock::time_point t) {
    return std::chrono::duration<float>(Clock::now() - t).count();
}

// An empty sink is allowed and drops the message.
void send(const DuplicateProgressSink& sink, DuplicateProgress p) {
    if (sink) sink(p);
}

DuplicateScanResult empty_result(bool cancelled) {
    DuplicateScanResult r;
    r.cancelled = cancelled;
    return r;
}

// The groups of photos with equal non-empty fingerprints, in the order their fingerprints are
// first seen (so the groups come out the same each run), with their photos and the largest size.
struct ExactStage {
    std::vector<DuplicateGroup> groups;
    // Used as a set: a path's presence is what counts.
    std::unordered_map<std::string, bool> photos;
    std::uint64_t largest = 0;
};

ExactStage exact_groups_of(const std::vector<db::DedupCandidate>& rows) {
    // The map has no fixed order, so hash_order remembers first sight. Fingerprints A, B, A give
    // one group, exact_A, with the first and third photo; B is alone and gives none. The pointers
    // refer into rows, which must stay unchanged meanwhile.
    std::unordered_map<std::string, std::vector<const db::DedupCandidate*>> by_hash;
    std::vector<std::string> hash_order;
    for (const auto& r : rows) {
        if (r.content_hash.empty()) continue;
        auto [it, fresh] = by_hash.try_emplace(r.content_hash);
        if (fresh) hash_order.push_back(r.content_hash);
        it->second.push_back(&r);
    }
    ExactStage stage;
    for (const auto& h : hash_order) {
        const auto& members = by_hash[h];
        if (members.size() < 2) continue;
        DuplicateGroup g{"exact_" + h, "exact", 1.0, {}, 0};
        for (const auto* r : members) {
            g.photos.push_back(duplicate_photo_from_row(*r));
            g.total_size += g.photos.back().file_size;
            stage.photos.emplace(r->path, true);
        }
        stage.largest = std::max(stage.largest, g.total_size);
        stage.groups.push_back(std::move(g));
    }
    return stage;
}

// The photos outside the exact groups whose vectors can be scaled to unit length, scaled.
struct Candidates {
    std::vector<std::string> paths;
    std::vector<std::vector<float>> vectors;
};

Candidates unit_candidates(std::vector<std::pair<std::string, std::vector<float>>>& fetched,
                           const std::unordered_map<std::string, bool>& exact) {
    Candidates out;
    for (auto& [path, v] : fetched) {
        // A photo already in an exact group stays out of stage 2, so it cannot show up in two
        // groups.
        if (exact.contains(path)) continue;
        const float root = core::l2_norm(v);
        // Such a vector cannot be scaled to length 1. For the ones that can, the dot product of
        // two is their cosine similarity.
        if (root == 0 || !std::isfinite(root)) continue;
        core::divide_by(v, root);
        // Paths and vectors stay parallel: the shared index is the candidate number that the pairs
        // use.
        out.paths.push_back(path);
        out.vectors.push_back(std::move(v));
    }
    return out;
}

// The scope without empty or repeated paths, sorted, and as a set.
std::unordered_map<std::string, bool> tidy_scope(std::vector<std::string>& scope) {
    std::erase_if(scope, [](const std::string& p) { return p.empty(); });
    // Sorting must come before unique, which drops only neighbours. It also makes the cache key
    // independent of the order the caller gave.
    std::ranges::sort(scope);
    scope.erase(std::unique(scope.begin(), scope.end()), scope.end());
    std::unordered_map<std::string, bool> set;
    for (const auto& p : scope) set.emplace(p, true);
    return set;
}

// The pairs renumbered from candidates to members in place (a second list of every pair would
// double the peak), pairs of a candidate without a row dropped; answers the members.
std::vector<DuplicatePhoto> renumber_to_members(std::vector<SimilarPair>& pairs, std::span<const std::string> paths,
                                                const DedupRowIndex& by_path) {
    // Members are numbered as the pairs first name them. With pairs (5,9) and (5,7) and no row for
    // 9, candidate 5 becomes member 0, the first pair is dropped, 7 becomes member 1 and the
    // second pair ends as (0,1).
    std::vector<std::optional<std::uint32_t>> memo(paths.size());
    std::vector<DuplicatePhoto> nodes;
    std::size_t kept = 0;
    for (std::size_t k = 0; k < pairs.size(); ++k) {
        const SimilarPair s = pairs[k];
        const auto a = member_index_for(s.i, memo, nodes, paths, by_path);
        const auto b = member_index_for(s.j, memo, nodes, paths, by_path);
        // kept never passes k, so a write cannot destroy a pair that is still to be read.
        if (a && b) pairs[kept++] = {*a, *b, s.similarity};
    }
    pairs.resize(kept);
    return nodes;
}

void log_pair_budget(const PairBudget& budget, float threshold, float pair_floor, std::size_t limit, std::size_t pairs) {
    // Tested first because a reduced list may have had its floor raised as well.
    if (budget.reduced)
        log::info(kLog, "[Duplicates] pairs at threshold={:.3f} past {}: reduced to {} for this grouping, not cached",
                  threshold, limit, pairs);
    else if (budget.floor > pair_floor)
        log::info(kLog, "[Duplicates] pair list past {} pairs: kept down to threshold={:.3f} ({} pairs)", limit,
                  budget.floor, pairs);
}

// The grouping at `threshold` from the scan kept for this scope and library, when one is kept.
std::optional<DuplicateScanResult> from_cached_scan(const std::string& key, const std::shared_ptr<const void>& generation,
                                                    float threshold, const DuplicateProgressSink& progress) {
    std::optional<DuplicateScanResult> hit;
    // The regrouping and the progress message run under the cache lock, so the sink must not call
    // back into the cache.
    with_cached_scan(key, generation, threshold, [&](const CachedScan& c) {
        log::info(kLog, "[Duplicates] cache hit (key={}), re-cluster only: threshold={:.3f}", key, threshold);
        hit = cluster_similar(c.exact_groups, c.nodes, c.pairs, threshold, false, file_size_on_disk);
        send(progress, {"done", c.candidates, c.candidates, hit->total, true, false});
    });
    return hit;
}

auto fetch_vectors(const DuplicateSources& sources, const std::vector<std::string>* scope) {
    log::info(kLog, "[Duplicates] Stage 2 fetching vectors: {}",
              scope ? fmt::format("{} paths (IN-list filter)", scope->size()) : std::string("full table"));
    const auto fetch_start = Clock::now();
    auto fetched = sources.vectors(scope);
    if (fetched)
        log::info(kLog, "[Duplicates] Stage 2 fetched {} vector rows in {:.2f}s", fetched->size(),
                  seconds_since(fetch_start));
    return fetched;
}

}  // namespace

// One flag for the process, so a cancel needs no handle to the running scan.
std::atomic<bool>& dedup_cancel() {
    static std::atomic<bool> flag{false};
    return flag;
}

void cancel_dedup_scan() {
    dedup_cancel().exchange(true);
    log::info(kLog, "[Duplicates] Cancel requested");
}

DuplicateSources library_duplicate_sources() {
    DuplicateSources s;
    s.rows = []() -> Result<std::vector<db::DedupCandidate>> {
        // The database is looked up on each call, as is the vector store below, so sources built
        // before either is ready still work later.
        auto* db = db::read_db();
        if (db == nullptr) return fail("数据库未初始化");
        return db::get_all_photos_for_dedup(*db);
    };
    s.vectors = [](const std::vector<std::string>* scope)
        -> Result<std::vector<std::pair<std::string, std::vector<float>>>> {
        if (scope == nullptr) return db::PhotoLibrary::shared().all_vectors();
        auto store = db::current_vec_store();
        if (!store) return fail("VecStore 未初始化");
        // One snapshot serves all paths, so an index write in between cannot mix old and new
        // vectors. A path without a vector is left out.
        const auto snapshot = (*store)->current_snapshot();
        std::vector<std::pair<std::string, std::vector<float>>> out;
        for (const auto& p : *scope)
            if (auto v = snapshot->vector_for_path(p)) out.emplace_back(p, std::move(*v));
        return out;
    };
    // The cache uses the snapshot's identity only; nullptr stands for no store.
    s.generation = []() -> std::shared_ptr<const void> {
        auto store = db::current_vec_store();
        if (!store) return nullptr;
        return (*store)->current_snapshot();
    };
    return s;
}

Result<DuplicateScanResult> find_duplicates(std::optional<double> threshold,
                                            std::optional<std::vector<std::string>> scope,
                                            const DuplicateProgressSink& progress) {
    return find_duplicates(library_duplicate_sources(), threshold, std::move(scope), progress);
}

// An error comes back only when the rows or vectors cannot be read; too few photos or a cancel
// give an empty result.
Result<DuplicateScanResult> find_duplicates(const DuplicateSources& sources, std::optional<double> threshold,
                                            std::optional<std::vector<std::string>> scope,
                                            const DuplicateProgressSink& progress) {
    // A cancel left over from an earlier scan must not stop this one.
    dedup_cancel().exchange(false);
    const auto start = Clock::now();
    const float t = threshold ? static_cast<float>(*threshold) : kDefaultDuplicateThreshold;

    std::unordered_map<std::string, bool> scope_set;
    if (scope) {
        scope_set = tidy_scope(*scope);
        if (scope->size() < 2) return empty_result(false);
    }
    const std::string key = scope ? hash_of(*scope) : "all";
    // Taken before the rows and vectors are read: if the index changes during the scan, the record
    // carries the older snapshot and is not reused. Taken afterwards, old data could pass for
    // current.
    const auto generation = sources.generation ? sources.generation() : nullptr;

    // With a cached floor of 0.7, a threshold of 0.8 is answered here, while 0.65 needs a new
    // scan.
    if (auto hit = from_cached_scan(key, generation, t, progress)) return std::move(*hit);

    log::info(kLog, "[Duplicates] scan start: threshold={:.3f}, scope={} paths", t, scope ? scope->size() : 0);
    send(progress, {"exact", 0, 0, 0, false, false});

    auto rows = sources.rows();
    if (!rows) return std::unexpected(rows.error());
    // Filtering comes before indexing because by_path points into rows, and erasing would leave
    // its pointers wrong.
    if (scope) retain_rows_in_scope(*rows, scope_set);
    if (rows->size() < 2) return empty_result(false);
    const auto by_path = index_rows_by_path(*rows);

    // Stage 1: equal non-empty fingerprints.
    auto [exact_groups, exact_set, largest_exact] = exact_groups_of(*rows);
    log::info(kLog, "[Duplicates] Stage 1 (exact): {} groups ({} photos, max group {:.1f} MB) in {:.2f}s",
              exact_groups.size(), exact_set.size(), static_cast<double>(largest_exact) / 1048576.0,
              seconds_since(start));

    if (dedup_cancel().load()) {
        log::info(kLog, "[Duplicates] cancelled after stage 1");
        send(progress, {"done", 0, 0, 0, true, true});
        return empty_result(true);
    }

    // Stage 2: the other photos' vectors, scaled to unit length.
    auto fetched = fetch_vectors(sources, scope ? &*scope : nullptr);
    if (!fetched) return std::unexpected(fetched.error());

    auto [paths, vectors] = unit_candidates(*fetched, exact_set);
    fetched->clear();
    const std::uint64_t n = vectors.size();
    log::info(kLog, "[Duplicates] Stage 2 candidates: {} photos (excluded {} exact) in {:.2f}s", n, exact_set.size(),
              seconds_since(start));

    // The search goes down to 0.7, or to the user's threshold when that is lower, so a later,
    // looser rescan can use the same pairs: 0.92 gives 0.7, 0.6 gives 0.6 and -0.2 gives 0. NaN is
    // caught first because min and max would pass it on.
    const float p = std::isnan(t) ? 0.0F : std::min(std::max(t, 0.0F), kPairFloor);
    SimilarStageProgress stage_progress(dedup_cancel(), [&](const DuplicateProgress& m) { send(progress, m); });
    // A candidate without a row cannot become a member. The budget has to know, or a reduced list
    // could connect two members through a candidate that is dropped later.
    std::vector<bool> has_row(paths.size());
    for (std::size_t c = 0; c < paths.size(); ++c) has_row[c] = by_path.contains(paths[c]);
    PairBudget budget{sources.pair_budget, t, &has_row};
    auto pairs = similar_pairs(
        vectors, p, [&](std::uint64_t row, std::uint64_t total) { return stage_progress(row, total); }, &budget);
    // Nothing comes back only when the progress callback asked for a stop.
    if (!pairs) {
        log::info(kLog, "[Duplicates] cancelled during stage 2 ({} candidates, {:.2f}s)", n, seconds_since(start));
        send(progress, {"done", 0, n, 0, true, true});
        return empty_result(true);
    }
    // The floor the search ended at, which a budget raise can lift above p. Pairs below it may be
    // gone, so the cache must not answer there.
    const float floor = budget.floor;
    log_pair_budget(budget, t, p, sources.pair_budget, pairs->size());
    // Once the pairs exist the vectors are not needed, and clear alone would keep the outer
    // buffer.
    vectors.clear();
    vectors.shrink_to_fit();

    // Renumbered to members in place: a second list of every pair would double the peak.
    std::vector<SimilarPair>& node_pairs = *pairs;
    std::vector<DuplicatePhoto> nodes = renumber_to_members(node_pairs, paths, by_path);
    // Has to run before the store below, which moves the nodes, pairs and exact groups away.
    auto result = cluster_similar(exact_groups, nodes, node_pairs, t, false, file_size_on_disk);

    const auto groups = result.total;
    // A reduced list answers this threshold only; the slot keeps what it held.
    if (!budget.reduced)
        store_duplicates_cache({key, generation, std::move(nodes), std::move(node_pairs), std::move(exact_groups), n, floor});
    log::info(kLog, "[Duplicates] done in {:.2f}s: {} groups", seconds_since(start), groups);
    send(progress, {"done", n, n, groups, true, false});
    return result;
}

}  // namespace qm::service
