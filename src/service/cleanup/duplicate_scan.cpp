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

void send(const DuplicateProgressSink& sink, DuplicateProgress p) {
    if (sink) sink(p);
}

DuplicateScanResult empty_result(bool cancelled) {
    DuplicateScanResult r;
    r.cancelled = cancelled;
    return r;
}

}  // namespace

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
        auto* db = db::read_db();
        if (db == nullptr) return fail("数据库未初始化");
        return db::get_all_photos_for_dedup(*db);
    };
    s.vectors = [](const std::vector<std::string>* scope)
        -> Result<std::vector<std::pair<std::string, std::vector<float>>>> {
        if (scope == nullptr) return db::PhotoLibrary::shared().all_vectors();
        auto store = db::current_vec_store();
        if (!store) return fail("VecStore 未初始化");
        const auto snapshot = (*store)->current_snapshot();
        std::vector<std::pair<std::string, std::vector<float>>> out;
        for (const auto& p : *scope)
            if (auto v = snapshot->vector_for_path(p)) out.emplace_back(p, std::move(*v));
        return out;
    };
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

Result<DuplicateScanResult> find_duplicates(const DuplicateSources& sources, std::optional<double> threshold,
                                            std::optional<std::vector<std::string>> scope,
                                            const DuplicateProgressSink& progress) {
    dedup_cancel().exchange(false);
    const auto start = Clock::now();
    const float t = threshold ? static_cast<float>(*threshold) : kDefaultDuplicateThreshold;

    std::unordered_map<std::string, bool> scope_set;
    if (scope) {
        std::erase_if(*scope, [](const std::string& p) { return p.empty(); });
        std::ranges::sort(*scope);
        scope->erase(std::unique(scope->begin(), scope->end()), scope->end());
        if (scope->size() < 2) return empty_result(false);
        for (const auto& p : *scope) scope_set.emplace(p, true);
    }
    const std::string key = scope ? hash_of(*scope) : "all";
    const auto generation = sources.generation ? sources.generation() : nullptr;

    std::optional<DuplicateScanResult> hit;
    with_cached_scan(key, generation, t, [&](const CachedScan& c) {
        log::info(kLog, "[Duplicates] cache hit (key={}), re-cluster only: threshold={:.3f}", key, t);
        hit = cluster_similar(c.exact_groups, c.nodes, c.pairs, t, false, file_size_on_disk);
        send(progress, {"done", c.candidates, c.candidates, hit->total, true, false});
    });
    if (hit) return std::move(*hit);

    log::info(kLog, "[Duplicates] scan start: threshold={:.3f}, scope={} paths", t, scope ? scope->size() : 0);
    send(progress, {"exact", 0, 0, 0, false, false});

    auto rows = sources.rows();
    if (!rows) return std::unexpected(rows.error());
    if (scope) retain_rows_in_scope(*rows, scope_set);
    if (rows->size() < 2) return empty_result(false);
    const auto by_path = index_rows_by_path(*rows);

    // Stage 1: equal non-empty fingerprints.
    std::unordered_map<std::string, std::vector<const db::DedupCandidate*>> by_hash;
    std::vector<std::string> hash_order;  // first-seen order, so the groups come out the same each run
    for (const auto& r : *rows) {
        if (r.content_hash.empty()) continue;
        auto [it, fresh] = by_hash.try_emplace(r.content_hash);
        if (fresh) hash_order.push_back(r.content_hash);
        it->second.push_back(&r);
    }
    std::vector<DuplicateGroup> exact_groups;
    std::unordered_map<std::string, bool> exact_set;
    std::uint64_t largest_exact = 0;
    for (const auto& h : hash_order) {
        const auto& members = by_hash[h];
        if (members.size() < 2) continue;
        DuplicateGroup g{"exact_" + h, "exact", 1.0, {}, 0};
        for (const auto* r : members) {
            g.photos.push_back(duplicate_photo_from_row(*r));
            g.total_size += g.photos.back().file_size;
            exact_set.emplace(r->path, true);
        }
        largest_exact = std::max(largest_exact, g.total_size);
        exact_groups.push_back(std::move(g));
    }
    log::info(kLog, "[Duplicates] Stage 1 (exact): {} groups ({} photos, max group {:.1f} MB) in {:.2f}s",
              exact_groups.size(), exact_set.size(), static_cast<double>(largest_exact) / 1048576.0,
              seconds_since(start));

    if (dedup_cancel().load()) {
        log::info(kLog, "[Duplicates] cancelled after stage 1");
        send(progress, {"done", 0, 0, 0, true, true});
        return empty_result(true);
    }

    // Stage 2: the other photos' vectors, scaled to unit length.
    log::info(kLog, "[Duplicates] Stage 2 fetching vectors: {}",
              scope ? fmt::format("{} paths (IN-list filter)", scope->size()) : std::string("full table"));
    const auto fetch_start = Clock::now();
    auto fetched = sources.vectors(scope ? &*scope : nullptr);
    if (!fetched) return std::unexpected(fetched.error());
    log::info(kLog, "[Duplicates] Stage 2 fetched {} vector rows in {:.2f}s", fetched->size(),
              seconds_since(fetch_start));

    std::vector<std::string> paths;
    std::vector<std::vector<float>> vectors;
    for (auto& [path, v] : *fetched) {
        if (exact_set.contains(path)) continue;
        const float root = core::l2_norm(v);
        if (root == 0 || !std::isfinite(root)) continue;
        core::divide_by(v, root);
        paths.push_back(path);
        vectors.push_back(std::move(v));
    }
    fetched->clear();
    const std::uint64_t n = vectors.size();
    log::info(kLog, "[Duplicates] Stage 2 candidates: {} photos (excluded {} exact) in {:.2f}s", n, exact_set.size(),
              seconds_since(start));

    const float p = std::isnan(t) ? 0.0F : std::min(std::max(t, 0.0F), kPairFloor);
    SimilarStageProgress stage_progress(dedup_cancel(), [&](const DuplicateProgress& m) { send(progress, m); });
    std::vector<bool> has_row(paths.size());
    for (std::size_t c = 0; c < paths.size(); ++c) has_row[c] = by_path.contains(paths[c]);
    PairBudget budget{sources.pair_budget, t, &has_row};
    auto pairs = similar_pairs(
        vectors, p, [&](std::uint64_t row, std::uint64_t total) { return stage_progress(row, total); }, &budget);
    if (!pairs) {
        log::info(kLog, "[Duplicates] cancelled during stage 2 ({} candidates, {:.2f}s)", n, seconds_since(start));
        send(progress, {"done", 0, n, 0, true, true});
        return empty_result(true);
    }
    const float floor = budget.floor;
    if (budget.reduced)
        log::info(kLog, "[Duplicates] pairs at threshold={:.3f} past {}: reduced to {} for this grouping, not cached",
                  t, sources.pair_budget, pairs->size());
    else if (floor > p)
        log::info(kLog, "[Duplicates] pair list past {} pairs: kept down to threshold={:.3f} ({} pairs)",
                  sources.pair_budget, floor, pairs->size());
    vectors.clear();
    vectors.shrink_to_fit();

    // Renumbered to members in place: a second list of every pair would double the peak.
    std::vector<std::optional<std::uint32_t>> memo(paths.size());
    std::vector<DuplicatePhoto> nodes;
    std::vector<SimilarPair>& node_pairs = *pairs;
    std::size_t kept = 0;
    for (const auto& s : *pairs) {
        const auto a = member_index_for(s.i, memo, nodes, paths, by_path);
        const auto b = member_index_for(s.j, memo, nodes, paths, by_path);
        if (a && b) node_pairs[kept++] = {*a, *b, s.similarity};
    }
    node_pairs.resize(kept);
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
