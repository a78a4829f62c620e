#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <utility>
#include <vector>

#include "db/vec/half_float.hpp"
#include "db/vec/similarity_scan.hpp"

namespace qm::db {
namespace {

// The scoring order written out the long way, as the reference for every path.
float reference_score(const std::vector<float>& q, const std::uint16_t* v) {
    float even = 0.0f, odd = 0.0f;
    for (std::size_t j = 0; j < q.size(); ++j) {
        volatile float p = q[j] * f16_to_f32(v[j]);  // rounded to float before it is added
        if (j % 2 == 0) even = even + p; else odd = odd + p;
    }
    return even + odd;
}

// A score's bits; every NaN alike. Which NaN operand an addition passes on depends on the
// operand order the compiler picks for a commutative operation, and NaN scores sort by row only.
std::uint32_t score_bits(float score) { return std::isnan(score) ? 0x7FC00000u : std::bit_cast<std::uint32_t>(score); }

using Path = void (*)(const float*, const std::uint16_t* const*, std::size_t, std::size_t, float*);
struct Road {
    bool available;
    Path path;
    const char* name;
};
const Road kRoads[] = {
    {true, scan_detail::score_rows_scalar, "scalar"},
    {scan_detail::wide_available(), scan_detail::score_rows_avx2, "avx2"},
    {scan_detail::wider_available(), scan_detail::score_rows_avx512, "avx512"},
};

// Every road, and the one score_rows picks, against the reference for rows of halves: once with
// the rows one after another (a segment's scan) and once in a shuffled order, each row starting
// one half past a 32-byte boundary (the rows a candidate list picks).
void expect_reference_bits(const std::vector<float>& q, const std::vector<std::uint16_t>& data, std::size_t count) {
    const std::size_t dim = q.size();
    std::vector<std::uint16_t> scattered(count * (dim + 16) + 16);
    std::vector<std::size_t> order(count);
    for (std::size_t i = 0; i < count; ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), std::mt19937(static_cast<unsigned>(count * 31 + dim)));
    std::vector<const std::uint16_t*> contiguous(count), shuffled(count);
    for (std::size_t i = 0; i < count; ++i) {
        contiguous[i] = data.data() + i * dim;
        auto* at = reinterpret_cast<std::uint16_t*>((reinterpret_cast<std::uintptr_t>(scattered.data()) + 31) / 32 * 32) +
                   order[i] * (dim + 16) + 1;
        std::copy(contiguous[i], contiguous[i] + dim, at);
        shuffled[i] = at;
    }
    for (const auto* rows : {&contiguous, &shuffled}) {
        const char* layout = rows == &contiguous ? "contiguous" : "shuffled";
        std::vector<float> want(count), chosen(count);
        for (std::size_t i = 0; i < count; ++i) want[i] = reference_score(q, (*rows)[i]);
        score_rows(q.data(), rows->data(), count, dim, chosen.data());
        for (std::size_t i = 0; i < count; ++i)
            ASSERT_EQ(score_bits(chosen[i]), score_bits(want[i])) << "chosen road, " << layout << ", dim " << dim << " row " << i;
        for (const auto& road : kRoads) {
            if (!road.available) continue;
            std::vector<float> got(count);
            road.path(q.data(), rows->data(), count, dim, got.data());
            for (std::size_t i = 0; i < count; ++i)
                ASSERT_EQ(score_bits(got[i]), score_bits(want[i])) << road.name << ", " << layout << ", dim " << dim << " row " << i;
        }
    }
}

TEST(SimilarityScan, EveryRoadGivesTheReferenceBits) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    // Widths around the 8- and 16-value steps and the 32-value prefetch stride, counts around the
    // 8- and 16-row blocks and the block that has another after it.
    for (std::size_t dim : {1u, 2u, 7u, 8u, 9u, 15u, 16u, 17u, 24u, 31u, 32u, 33u, 48u, 511u, 512u}) {
        for (std::size_t count : {1u, 7u, 8u, 9u, 15u, 16u, 17u, 23u, 24u, 31u, 32u, 33u, 64u}) {
            std::vector<float> q(dim);
            std::vector<std::uint16_t> data(dim * count);
            for (auto& x : q) x = dist(rng);
            for (auto& h : data) h = f32_to_f16(dist(rng));
            expect_reference_bits(q, data, count);
        }
    }
}

// Halves a file may hold though no append writes them: subnormals, signed zeros, the largest
// finite values, infinities and NaNs (quiet and signalling, with payloads).
TEST(SimilarityScan, EveryRoadGivesTheReferenceBitsOnUnusualHalves) {
    const std::uint16_t unusual[] = {0x0001, 0x8001, 0x03FF, 0x0000, 0x8000, 0x7BFF, 0xFBFF,
                                     0x7C00, 0xFC00, 0x7E00, 0x7D01, 0xFE3F, 0x3C00, 0x0400};
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    for (std::size_t dim : {16u, 33u, 512u}) {
        const std::size_t count = 40;
        std::vector<float> q(dim);
        std::vector<std::uint16_t> data(dim * count);
        for (auto& x : q) x = dist(rng);
        for (std::size_t i = 0; i < data.size(); ++i)
            data[i] = rng() % 4 == 0 ? unusual[rng() % std::size(unusual)] : f32_to_f16(dist(rng));
        // A row of only the smallest subnormal and one of only the largest finite value.
        for (std::size_t j = 0; j < dim; ++j) {
            data[j] = 0x0001;
            data[dim + j] = 0x7BFF;
        }
        expect_reference_bits(q, data, count);
    }
}

TEST(SimilarityScan, HitOrderIsTotalWithNaN) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case { SearchHit a, b; bool before; const char* why; };
    const Case cases[] = {
        {{1, 0.5f}, {0, 0.4f}, true, "higher score first"},
        {{0, 0.4f}, {1, 0.5f}, false, "lower score later"},
        {{0, 0.5f}, {1, 0.5f}, true, "tie: lower row first"},
        {{1, 0.0f}, {2, -0.0f}, true, "signed zeros tie"},
        {{5, -inf}, {1, nan}, true, "any number before NaN"},
        {{1, nan}, {5, -inf}, false, "NaN after any number"},
        {{1, nan}, {2, nan}, true, "NaNs by row"},
        {{2, nan}, {2, nan}, false, "irreflexive"},
    };
    for (const auto& c : cases) EXPECT_EQ(hit_before(c.a, c.b), c.before) << c.why;

    // A sort over many NaNs must give the one order (sort would misbehave with a broken comparator).
    std::vector<SearchHit> hits;
    for (std::uint64_t r = 0; r < 500; ++r) hits.push_back({r, r % 3 == 0 ? nan : static_cast<float>(r % 7)});
    std::shuffle(hits.begin(), hits.end(), std::mt19937(3));
    std::sort(hits.begin(), hits.end(), hit_before);
    for (std::size_t i = 1; i < hits.size(); ++i) ASSERT_TRUE(hit_before(hits[i - 1], hits[i])) << i;
}

TEST(SimilarityScan, TopKKeepsTheBestInOrderWhateverTheOfferOrder) {
    std::vector<SearchHit> all;
    // Ties, and NaN and infinite scores among them: NaN sorts after every number, whether the
    // worst kept hit or the offered one is the NaN.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    for (std::uint64_t r = 0; r < 300; ++r) {
        const float score = r % 23 == 5 ? nan : r % 41 == 7 ? inf : r % 43 == 9 ? -inf : static_cast<float>((r * 37) % 50);
        all.push_back({r, score});
    }
    auto sorted = all;
    std::sort(sorted.begin(), sorted.end(), hit_before);
    for (std::size_t k : {0u, 1u, 10u, 290u, 299u, 300u, 1000u}) {
        auto shuffled = all;
        std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(static_cast<unsigned>(k)));
        // Offered in two halves and merged, as the parallel scan does.
        TopK left(k), right(k);
        for (std::size_t i = 0; i < shuffled.size(); ++i)
            (i % 2 ? left : right).offer(shuffled[i].row, shuffled[i].score);
        left.merge(right);
        const auto got = std::move(left).take_sorted();
        const std::vector<SearchHit> want(sorted.begin(), sorted.begin() + std::min(k, sorted.size()));
        // By row and bits: a NaN score never equals itself.
        auto keys = [](const std::vector<SearchHit>& hits) {
            std::vector<std::pair<std::uint64_t, std::uint32_t>> out;
            for (const auto& hit : hits) out.emplace_back(hit.row, score_bits(hit.score));
            return out;
        };
        EXPECT_EQ(keys(got), keys(want)) << "k = " << k;
    }
}

}  // namespace
}  // namespace qm::db
