// dedup: the similar stage of the duplicate scan (sign-sketch prefilter, row blocks on the
// data-parallel pool) against a brute-force pairwise dot product over the same f32 vectors on the
// same pool, in one run. 50,000 vectors of 512 values (random unit vectors plus planted clusters
// of near copies) are written to a real vector store and read back through its snapshot. The
// result is checked: every pair of ours is in the baseline's list, and the baseline pairs we lack
// are exactly those the sketch rule rejects.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <oneapi/tbb/parallel_for.h>

#include "core/runtime.hpp"
#include "db/vec/vec_compaction.hpp"
#include "db/vec/vec_store.hpp"
#include "service/cleanup/similar_grouping.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using qm::service::SimilarPair;
constexpr std::size_t kRows = 50'000;
constexpr std::size_t kDim = 512;
constexpr std::size_t kClusters = 2'000;  // of 3: a head and two near copies
constexpr float kFloor = 0.7F;

struct NoCompactions final : qm::db::CompactionJournal {
    qm::Result<bool> compaction_pending() override { return false; }
    qm::Result<void> commit_renumbering(const qm::db::RowMap&) override { return {}; }
    qm::Result<void> clear_compaction_pending() override { return {}; }
};

void normalise(std::vector<float>& v) {
    float s = 0;
    for (float x : v) s += x * x;
    const float r = std::sqrt(s);
    for (float& x : v) x /= r;
}

std::vector<std::vector<float>> generated() {
    std::mt19937 rng(20261216);
    std::normal_distribution<float> g;
    std::uniform_real_distribution<float> noise_level(0.01F, 0.06F);
    std::vector<std::vector<float>> out(kRows, std::vector<float>(kDim));
    for (std::size_t i = 0; i < kRows; ++i) {
        if (i < kClusters * 3 && i % 3 != 0) {
            out[i] = out[i - i % 3];
            const float level = noise_level(rng);
            for (float& x : out[i]) x += level * g(rng);
        } else {
            for (float& x : out[i]) x = g(rng) / std::sqrt(static_cast<float>(kDim));
        }
        normalise(out[i]);
    }
    return out;
}

double peak_mib() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_maxrss) / 1024.0;
}

std::vector<SimilarPair> brute_force(const std::vector<std::vector<float>>& v, float threshold) {
    const std::size_t n = v.size();
    std::vector<std::vector<SimilarPair>> rows(n);
    qm::core::parallel_arena().execute([&] {
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, 16), [&](const tbb::blocked_range<std::size_t>& r) {
            for (std::size_t i = r.begin(); i < r.end(); ++i)
                for (std::size_t j = i + 1; j < n; ++j) {
                    float s = -0.0F;
                    for (std::size_t k = 0; k < kDim; ++k) s += v[i][k] * v[j][k];
                    if (s >= threshold)
                        rows[i].push_back({static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(j), s});
                }
        });
    });
    std::vector<SimilarPair> out;
    for (auto& r : rows) out.insert(out.end(), r.begin(), r.end());
    return out;
}

}  // namespace

int main() {
    const auto dir = std::filesystem::temp_directory_path() / ("qm-bench-dedup-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto data = generated();
    std::vector<std::string> paths(kRows);
    for (std::size_t i = 0; i < kRows; ++i) paths[i] = "/photos/p" + std::to_string(i) + ".jpg";
    auto opened = qm::db::VecStore::open(dir, kDim, {}, {std::make_shared<NoCompactions>(), nullptr});
    if (!opened) {
        std::fprintf(stderr, "vector store: %s\n", opened.error().message.c_str());
        return 1;
    }
    std::vector<qm::db::VecAppend> batch;
    for (std::size_t i = 0; i < kRows; ++i) batch.push_back({paths[i], data[i]});
    if (auto a = opened->store->append(batch); !a) {
        std::fprintf(stderr, "append: %s\n", a.error().message.c_str());
        return 1;
    }
    data.clear();
    // Both sides read the same widened snapshot rows, scaled to unit length as the scan does.
    const auto snapshot = opened->store->current_snapshot();
    std::vector<std::vector<float>> vectors;
    vectors.reserve(kRows);
    for (std::uint64_t r = 0; r < snapshot->rows(); ++r) {
        vectors.push_back(snapshot->row_values(r));
        normalise(vectors.back());
    }

    const auto t0 = Clock::now();
    auto ours = qm::service::similar_pairs(vectors, kFloor, [](auto, auto) { return true; });
    const double ours_s = std::chrono::duration<double>(Clock::now() - t0).count();
    const double ours_peak = peak_mib();
    const auto t1 = Clock::now();
    const auto base = brute_force(vectors, kFloor);
    const double base_s = std::chrono::duration<double>(Clock::now() - t1).count();

    // Check: ours within the baseline; the missing ones exactly the sketch rule's rejections.
    std::set<std::pair<std::uint32_t, std::uint32_t>> mine;
    for (const auto& p : *ours) mine.emplace(p.i, p.j);
    std::size_t foreign = mine.size();
    std::size_t missing = 0, missing_unexplained = 0;
    const auto limit = qm::service::sketch_distance_limit(kDim);
    for (const auto& p : base) {
        if (mine.contains({p.i, p.j})) {
            --foreign;
            continue;
        }
        ++missing;
        const auto a = qm::service::sign_sketch(vectors[p.i]);
        const auto b = qm::service::sign_sketch(vectors[p.j]);
        if (qm::service::sketches_pass(a, b, limit)) ++missing_unexplained;
    }
    const bool ok = foreign == 0 && missing_unexplained == 0;
    std::printf("dedup similar stage, %zu x %zu vectors, floor %.2f, %u threads\n", kRows, kDim, kFloor,
                static_cast<unsigned>(qm::core::parallel_arena().max_concurrency()));
    std::printf("  %-28s %10.3f s  %8zu pairs\n", "ours (sketch prefilter)", ours_s, ours->size());
    std::printf("  %-28s %10.3f s  %8zu pairs\n", "brute force dot product", base_s, base.size());
    std::printf("  pairs rejected by the sketch rule: %zu; ours not in baseline: %zu; unexplained misses: %zu\n",
                missing, foreign, missing_unexplained);
    std::printf("  peak memory after our scan: %.1f MiB\n", ours_peak);
    std::printf("  check: %s\n", ok ? "pass" : "FAIL");
    std::filesystem::remove_all(dir);
    std::printf("RATIO dedup_pairs %.3f\n", base_s / std::max(ours_s, 1e-9));
    return ok ? 0 : 1;
}
