// The duplicate clean-up over fake sources and small temp files: the sketch bounds, the pair
// search against a serial brute force, clustering, the scan with its cache and cancel points,
// the scope key, and the byte-check verdicts (the same-file and out-of-scope cases included).
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <random>

#include <gtest/gtest.h>

#include "common/temp_dir.hpp"
#include "service/cleanup/dedup_verification.hpp"
#include "service/cleanup/duplicate_scan.hpp"
#include "service/cleanup/duplicates_cache.hpp"
#include "service/cleanup/scope_key.hpp"
#include "service/cleanup/similar_grouping.hpp"

namespace dc {

namespace fs = std::filesystem;
using namespace qm::service;
using qm::DuplicatePhoto;
using qm::DuplicateProgress;

std::vector<float> with_sign_flips(std::size_t d, std::size_t flips_head, std::size_t flips_tail) {
    std::vector<float> v(d, 1.0F);
    for (std::size_t k = 0; k < flips_head; ++k) v[k] = -1.0F;
    for (std::size_t k = 0; k < flips_tail; ++k) v[128 + k] = -1.0F;
    return v;
}

TEST(SimilarGrouping, SketchBoundsTable) {
    EXPECT_EQ(sketch_distance_limit(512), 153U);
    const auto base = sign_sketch(std::vector<float>(512, 1.0F));
    struct Case { std::size_t head, tail; bool pass; };
    const Case cases[] = {{48, 0, true}, {49, 0, false}, {48, 105, true}, {48, 106, false}, {0, 153, true},
                          {0, 154, false}};
    for (const auto& c : cases) {
        const auto s = sign_sketch(with_sign_flips(512, c.head, c.tail));
        EXPECT_EQ(sketches_pass(base, s, 153), c.pass) << c.head << "+" << c.tail;
    }
    // -0.0 sets its bit, NaN does not; bits past d stay clear.
    const auto odd = sign_sketch(std::vector<float>{-0.0F, NAN, -1.0F, 2.0F});
    ASSERT_EQ(odd.size(), 1U);
    EXPECT_EQ(odd[0], 0b1001U);
}

std::vector<std::vector<float>> unit_vectors(std::size_t n, std::size_t d, unsigned seed, std::size_t clusters) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> g;
    std::vector<std::vector<float>> out;
    for (std::size_t i = 0; i < n; ++i) {
        std::vector<float> v(d);
        if (i < clusters * 3 && i % 3 != 0) {
            v = out[i - i % 3];  // near copy of the cluster's head
            for (auto& x : v) x += 0.02F * g(rng);
        } else {
            for (auto& x : v) x = g(rng);
        }
        float s = 0;
        for (float x : v) s += x * x;
        for (auto& x : v) x /= std::sqrt(s);
        out.push_back(std::move(v));
    }
    return out;
}

TEST(SimilarGrouping, PairSearchEqualsSerialRuleAndStopsAtBlocks) {
    for (const std::size_t d : {64UL, 512UL}) {
        const auto v = unit_vectors(600, d, 7, 20);
        const auto pairs = similar_pairs(v, 0.7F, {});
        ASSERT_TRUE(pairs);
        std::vector<SimilarPair> serial;
        const auto limit = sketch_distance_limit(d);
        std::vector<std::vector<std::uint64_t>> sk;
        for (const auto& x : v) sk.push_back(sign_sketch(x));
        for (std::uint32_t i = 0; i < v.size(); ++i)
            for (std::uint32_t j = i + 1; j < v.size(); ++j) {
                if (d > 128 && !sketches_pass(sk[i], sk[j], limit)) continue;
                float s = -0.0F;
                for (std::size_t k = 0; k < d; ++k) s += v[i][k] * v[j][k];
                if (s >= 0.7F) serial.push_back({i, j, s});
            }
        EXPECT_EQ(*pairs, serial) << d;
        EXPECT_EQ(pairs->size(), 20U * 3U) << d;  // each planted triple gives three pairs
    }
    const auto v = unit_vectors(600, 512, 3, 5);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
    const auto all = similar_pairs(v, 0.7F, [&](auto r, auto n) { calls.emplace_back(r, n); return true; });
    ASSERT_TRUE(all);
    EXPECT_EQ(calls, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 600}, {256, 600}, {512, 600}, {600, 600}}));
    EXPECT_FALSE(similar_pairs(v, 0.7F, [](auto r, auto) { return r < 256; }));
    EXPECT_FALSE(similar_pairs(v, 0.7F, [](auto, auto) { return false; }));
    bool called = false;
    EXPECT_TRUE(similar_pairs(std::vector<std::vector<float>>{{1.0F}}, 0.5F, [&](auto, auto) { return called = true; })->empty());
    EXPECT_FALSE(called);
}

// Vectors that share a common direction and one of a few topics, as photo embeddings do: a
// good share of all pairs lies between 0.7 and 0.9, unlike random unit vectors.
std::vector<std::vector<float>> alike_vectors(std::size_t n, std::size_t d, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> g;
    const auto unit = [&] {
        std::vector<float> v(d);
        float s = 0;
        for (auto& x : v) {
            x = g(rng);
            s += x * x;
        }
        for (auto& x : v) x /= std::sqrt(s);
        return v;
    };
    const auto common = unit();
    std::vector<std::vector<float>> topics;
    for (int k = 0; k < 4; ++k) topics.push_back(unit());
    std::vector<std::vector<float>> out;
    for (std::size_t i = 0; i < n; ++i) {
        const auto noise = unit();
        std::vector<float> v(d);
        for (std::size_t k = 0; k < d; ++k)
            v[k] = 0.67F * common[k] + 0.55F * topics[i % topics.size()][k] + 0.5F * noise[k];
        float s = 0;
        for (float x : v) s += x * x;
        for (auto& x : v) x /= std::sqrt(s);
        out.push_back(std::move(v));
    }
    return out;
}

std::vector<SimilarPair> serial_pairs(const std::vector<std::vector<float>>& v, float threshold) {  // d <= 128
    std::vector<SimilarPair> out;
    for (std::uint32_t i = 0; i < v.size(); ++i)
        for (std::uint32_t j = i + 1; j < v.size(); ++j) {
            float s = -0.0F;
            for (std::size_t k = 0; k < v[i].size(); ++k) s += v[i][k] * v[j][k];
            if (s >= threshold) out.push_back({i, j, s});
        }
    return out;
}

TEST(SimilarGrouping, PairBudgetRaisesTheFloorKeepingEveryPairAboveItAndEveryFirstMention) {
    auto v = alike_vectors(300, 48, 5);
    // Three photos alike only to each other, met first in the second block of rows, after the
    // floor rose past 0.75: u and its near copy x, then w at 0.75 to both. Only the pair u-w names
    // w first, from a row (u's) that has already named its own photo.
    std::vector<float> u(48, 0.0F), w(48, 0.0F);
    u[0] = 1.0F;
    w[0] = 0.75F;
    w[1] = std::sqrt(1.0F - 0.75F * 0.75F);
    const auto away = [&](std::vector<float> x) {  // turned away from the shared direction
        float c = 0;
        for (std::size_t k = 0; k < 48; ++k) c += x[k] * v[0][k];
        for (std::size_t k = 0; k < 48; ++k) x[k] -= c * v[0][k];
        float s = 0;
        for (float e : x) s += e * e;
        for (auto& e : x) e /= std::sqrt(s);
        return x;
    };
    auto x = u;
    x[2] = 0.05F;
    v.push_back(away(u));
    v.push_back(away(x));
    v.push_back(away(w));
    const auto names_w_first = [](const SimilarPair& p) { return p.i == 300 && p.j == 302; };
    const auto loose = serial_pairs(v, 0.7F);
    ASSERT_GT(loose.size(), 3'000U);  // most same-topic pairs: the kind of list that used to blow up
    ASSERT_EQ(std::ranges::count_if(loose, [](const SimilarPair& p) { return p.i >= 300; }), 3);
    ASSERT_EQ(std::ranges::count_if(loose, names_w_first), 1);
    // What a raised floor keeps of the whole list: the pairs at it, and below it the first pair
    // that names each candidate (the member order follows those).
    const auto kept_at = [&](float floor) {
        std::vector<SimilarPair> out;
        std::vector<bool> met(v.size(), false);
        for (const auto& p : loose) {
            const bool first = !met[p.i] || !met[p.j];
            met[p.i] = met[p.j] = true;
            if (first || p.similarity >= floor) out.push_back(p);
        }
        return out;
    };
    const std::size_t limit = 100 + 3 * v.size();
    struct Case { std::size_t budget; float ceiling; float floor_above; bool reduced; };
    const Case cases[] = {
        {100, 0.99F, 0.7F, false},          // raised until the list fits
        {100, 0.72F, 0.71F, true},          // never past the user's threshold: then reduced
        {10'000'000, 0.99F, 0.0F, false},   // within budget: the whole list
    };
    for (const auto& c : cases) {
        PairBudget budget{c.budget, c.ceiling};
        const auto pairs = similar_pairs(v, 0.7F, {}, &budget);
        ASSERT_TRUE(pairs);
        EXPECT_GT(budget.floor, c.floor_above) << c.budget;
        EXPECT_LE(budget.floor, c.ceiling) << c.budget;
        EXPECT_EQ(budget.reduced, c.reduced) << c.ceiling;
        if (c.budget > loose.size()) {
            EXPECT_EQ(*pairs, loose);
        } else {
            EXPECT_LE(pairs->size(), limit) << c.ceiling;
        }
        if (!c.reduced) {
            EXPECT_EQ(*pairs, kept_at(budget.floor)) << c.budget << " floor " << budget.floor;
        }
        EXPECT_EQ(std::ranges::count_if(*pairs, names_w_first), 1) << c.ceiling;
    }
}

DuplicatePhoto photo(std::string path, std::uint64_t size) {
    return {std::move(path), size, 10, 10, "", ""};
}

TEST(SimilarGrouping, ClusterIsTransitiveMeanOfBestAndOrderedBySaveableBytes) {
    const std::vector<DuplicatePhoto> members{photo("a", 100), photo("b", 300), photo("c", 50), photo("d", 1000),
                                              photo("e", 10)};
    const std::vector<SimilarPair> pairs{{0, 1, 0.95F}, {1, 2, 0.93F}, {0, 2, 0.5F}, {3, 4, 0.92F}};
    const std::vector<qm::DuplicateGroup> exact{{"exact_h", "exact", 1.0, {photo("x", 10), photo("y", 10)}, 20}};
    const auto r = cluster_similar(exact, members, pairs, 0.92F, false);
    ASSERT_EQ(r.groups.size(), 3U);
    EXPECT_EQ(r.groups[0].photos.size(), 3U);  // a-b-c: saveable 150
    EXPECT_EQ(r.groups[0].group_type, "similar");
    EXPECT_NEAR(r.groups[0].similarity, (0.95 + 0.95 + 0.93) / 3, 1e-6);
    EXPECT_EQ(r.groups[1].photos[0].path, "x");  // 10 bytes saveable, exact before the similar one of 10
    EXPECT_EQ(r.groups[2].photos[1].path, "e");
    EXPECT_EQ(r.total, 3U);
    EXPECT_EQ(r.totalPhotos, 7U);
    EXPECT_EQ(r.totalSaveableBytes, 150U + 10U + 10U);
    // At a higher threshold b-c falls away; a single-member component makes no group.
    const auto high = cluster_similar({}, members, pairs, 0.94F, false);
    ASSERT_EQ(high.groups.size(), 1U);
    EXPECT_EQ(high.groups[0].photos.size(), 2U);
}

TEST(ScopeKey, SipHashAgreesWithKnownValuesAndFormats) {
    // Values of SipHash-1-3 under the zero key (as CPython computes bytes hashes with seed 0).
    EXPECT_EQ(siphash13_zero_key("a\xff"), 0x719b50b9a4f0e9f3ULL);
    EXPECT_EQ(siphash13_zero_key("/photos/a.jpg\xff/photos/b.jpg\xff"), 0xb1a2076d197c4168ULL);
    std::string bytes;
    for (char c = 0; c < 20; ++c) bytes += c;
    EXPECT_EQ(siphash13_zero_key(bytes), 0x639e355ae68c0100ULL);
    const std::vector<std::string> ab{"/photos/a.jpg", "/photos/b.jpg"};
    EXPECT_EQ(hash_of(ab), "scope:b1a2076d197c4168:2");
    const std::vector<std::string> ba{"/photos/b.jpg", "/photos/a.jpg"};
    EXPECT_NE(hash_of(ba), hash_of(ab));
    const auto empty = hash_of({});
    EXPECT_EQ(empty.size(), std::string("scope:").size() + 16 + 2);
    EXPECT_TRUE(empty.ends_with(":0"));
}

// A library of fake rows and vectors; counts the reads so a cache hit can be told apart.
struct FakeLibrary {
    qm_test::TempDir dir{"qm-dedup"};
    std::vector<qm::db::DedupCandidate> rows;
    std::vector<std::pair<std::string, std::vector<float>>> vectors;
    std::shared_ptr<int> generation = std::make_shared<int>(0);
    int row_reads = 0;
    std::function<void()> on_rows;

    std::string add(std::string name, std::string hash, std::vector<float> v, std::size_t bytes) {
        const auto p = (dir / name).string();
        std::ofstream(p, std::ios::binary) << std::string(bytes, 'x');
        rows.push_back({p, std::move(hash), 4, 3, "2024-01-01 00:00:00"});
        vectors.emplace_back(p, std::move(v));
        return p;
    }
    DuplicateSources sources() {
        DuplicateSources s;
        s.rows = [this]() -> qm::Result<std::vector<qm::db::DedupCandidate>> {
            ++row_reads;
            if (on_rows) on_rows();
            return rows;
        };
        s.vectors = [this](const std::vector<std::string>* scope)
            -> qm::Result<std::vector<std::pair<std::string, std::vector<float>>>> {
            if (!scope) return vectors;
            std::vector<std::pair<std::string, std::vector<float>>> out;
            for (const auto& p : *scope)
                for (const auto& e : vectors)
                    if (e.first == p) out.push_back(e);
            return out;
        };
        s.generation = [this] { return std::static_pointer_cast<const void>(generation); };
        return s;
    }
};

std::vector<float> dir_vec(float x, float y) { return {x, y, 0, 0}; }

struct DuplicateScanTest : ::testing::Test {
    FakeLibrary lib;
    std::vector<DuplicateProgress> sent;
    DuplicateProgressSink sink = [this](const DuplicateProgress& p) { sent.push_back(p); };
    void SetUp() override {
        invalidate_duplicates_cache();
        lib.add("e1.jpg", "h1", dir_vec(1, 0), 2000);
        lib.add("e2.jpg", "h1", dir_vec(0, 1), 2000);  // exact copy whatever its vector
        lib.add("s1.jpg", "", dir_vec(1, 0.1F), 3000);
        lib.add("s2.jpg", "", dir_vec(1, 0.12F), 1000);
        lib.add("s3.jpg", "", dir_vec(1, 0.6F), 500);   // cos with s1 ~0.89
        lib.add("z.jpg", "", dir_vec(0, 0), 500);        // placeholder vector: stage 1 only
        lib.add("lone.jpg", "", dir_vec(0, -1), 800);
    }
    void TearDown() override { invalidate_duplicates_cache(); }
};

TEST_F(DuplicateScanTest, GroupsExactAndSimilarAndReusesTheCacheByTheFloorRule) {
    const auto r = find_duplicates(lib.sources(), std::nullopt, std::nullopt, sink);
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_EQ(r->groups.size(), 2U);
    EXPECT_EQ(r->groups[0].group_id, "exact_h1");  // 2000 saveable before 1000
    EXPECT_EQ(r->groups[1].group_type, "similar");
    ASSERT_EQ(r->groups[1].photos.size(), 2U);
    EXPECT_EQ(r->groups[1].photos[1].file_size, 1000U);
    EXPECT_EQ(r->totalSaveableBytes, 3000U);
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.front(), (DuplicateProgress{"exact", 0, 0, 0, false, false}));
    EXPECT_EQ(sent.back(), (DuplicateProgress{"done", 4, 4, 2, true, false}));
    EXPECT_EQ(lib.row_reads, 1);

    // 0.85 and 0.7 regroup the cached pairs (s3 joins at 0.85); 0.5 scans again, then 0.6 hits.
    struct Step { double t; int reads; std::size_t similar_members; };
    const Step steps[] = {{0.85, 1, 3}, {0.7, 1, 3}, {0.5, 2, 3}, {0.6, 2, 3}, {0.99, 2, 2}};
    for (const auto& s : steps) {
        sent.clear();
        const auto again = find_duplicates(lib.sources(), s.t, std::nullopt, sink);
        ASSERT_TRUE(again);
        EXPECT_EQ(lib.row_reads, s.reads) << s.t;
        ASSERT_EQ(again->groups.size(), 2U) << s.t;
        EXPECT_EQ(again->groups.back().photos.size() + again->groups.front().photos.size(), 2 + s.similar_members)
            << s.t;
    }
    EXPECT_EQ(sent, (std::vector<DuplicateProgress>{{"done", 4, 4, 2, true, false}}));  // a hit: one message

    // An index write (a new snapshot) and an invalidation each make the next scan read afresh.
    lib.generation = std::make_shared<int>(1);
    ASSERT_TRUE(find_duplicates(lib.sources(), 0.92, std::nullopt, sink));
    EXPECT_EQ(lib.row_reads, 3);
    invalidate_duplicates_cache();
    ASSERT_TRUE(find_duplicates(lib.sources(), 0.92, std::nullopt, sink));
    EXPECT_EQ(lib.row_reads, 4);
    // NaN never hits and pairs at 0.
    ASSERT_TRUE(find_duplicates(lib.sources(), std::nan(""), std::nullopt, sink));
    EXPECT_EQ(lib.row_reads, 5);
}

TEST(DuplicateScanBudget, AScanPastItsPairBudgetGroupsAsTheWholeListAndCachesOnlyWhatStillServes) {
    // Photos that share topics: at 0.7 or 0.8 most of them chain into a few large groups.
    FakeLibrary lib;
    const auto v = alike_vectors(240, 48, 9);
    for (std::size_t i = 0; i < v.size(); ++i) lib.add("a" + std::to_string(i) + ".jpg", "", v[i], 100 + i % 7);
    for (std::size_t i = 0; i < 60; i += 6) {  // near copies, groups at 0.92
        auto copy = v[i];
        copy[i % 48] += 0.05F;
        lib.add("copy" + std::to_string(i) + ".jpg", "", copy, 90);
    }
    lib.vectors.emplace_back("/no/row.jpg", v[3]);  // a vector without a photo row joins no group
    // raised: the record serves thresholds down to its floor (above 0.7), so 0.99 hits and 0.7
    // scans again; reduced: the record would serve no other threshold, so none is kept.
    struct Case { double t; std::size_t budget; bool reduced; };
    for (const auto& c : {Case{0.92, 20, false}, Case{0.7, 20, true}, Case{0.8, 20, true}, Case{-1, 20, true}}) {
        invalidate_duplicates_cache();
        const auto whole = find_duplicates(lib.sources(), c.t, std::nullopt, {});
        ASSERT_TRUE(whole);
        ASSERT_FALSE(whole->groups.empty()) << c.t;
        invalidate_duplicates_cache();
        auto tight = lib.sources();
        tight.pair_budget = c.budget;
        const auto bounded = find_duplicates(tight, c.t, std::nullopt, {});
        ASSERT_TRUE(bounded);
        ASSERT_EQ(bounded->groups.size(), whole->groups.size()) << c.t;
        for (std::size_t g = 0; g < whole->groups.size(); ++g) {
            EXPECT_EQ(bounded->groups[g].group_id, whole->groups[g].group_id) << c.t;
            EXPECT_EQ(bounded->groups[g].photos, whole->groups[g].photos) << c.t;  // members and their order
            EXPECT_EQ(bounded->groups[g].similarity, whole->groups[g].similarity) << c.t;
        }
        EXPECT_EQ(bounded->totalSaveableBytes, whole->totalSaveableBytes) << c.t;
        const int reads = lib.row_reads;
        ASSERT_TRUE(find_duplicates(tight, c.t, std::nullopt, {}));
        EXPECT_EQ(lib.row_reads, reads + (c.reduced ? 1 : 0)) << c.t;
        if (c.reduced) continue;
        ASSERT_TRUE(find_duplicates(tight, 0.99, std::nullopt, {}));
        EXPECT_EQ(lib.row_reads, reads) << c.t;
        ASSERT_TRUE(find_duplicates(tight, 0.7, std::nullopt, {}));
        EXPECT_EQ(lib.row_reads, reads + 1) << c.t;
    }
}

TEST_F(DuplicateScanTest, AMemberIsSizedWhenItJoinsAGroupNotWhenItMeetsAPair) {
    // At 0.92 s3 pairs with s1 and s2 only below the threshold: it is a member of no group, and
    // in a large library most photos are like it, so reading its size then is wasted.
    ASSERT_TRUE(find_duplicates(lib.sources(), 0.92, std::nullopt, sink));
    const auto s3 = lib.rows[4].path;
    std::ofstream(s3, std::ios::binary | std::ios::trunc) << std::string(4000, 'y');
    const auto r = find_duplicates(lib.sources(), 0.85, std::nullopt, sink);  // regroups the cache
    ASSERT_TRUE(r);
    EXPECT_EQ(lib.row_reads, 1);
    const auto& similar = r->groups.front().group_type == "similar" ? r->groups.front() : r->groups.back();
    ASSERT_EQ(similar.photos.size(), 3U);
    const auto it = std::ranges::find(similar.photos, s3, &DuplicatePhoto::path);
    ASSERT_NE(it, similar.photos.end());
    EXPECT_EQ(it->file_size, 4000U);  // its size when the group was built
    EXPECT_EQ(similar.total_size, 3000U + 1000U + 4000U);
}

TEST_F(DuplicateScanTest, ScopeIsPreparedIntoOneKeyAndSmallScopesReturnAtOnce) {
    const auto s1 = lib.rows[2].path, s2 = lib.rows[3].path;
    for (const auto& scope : std::vector<std::vector<std::string>>{{}, {s1}, {s1, s1, ""}}) {
        sent.clear();
        const auto r = find_duplicates(lib.sources(), 0.9, scope, sink);
        ASSERT_TRUE(r);
        EXPECT_TRUE(r->groups.empty());
        EXPECT_FALSE(r->cancelled);
        EXPECT_TRUE(sent.empty());
    }
    EXPECT_EQ(lib.row_reads, 0);
    ASSERT_TRUE(find_duplicates(lib.sources(), 0.9, std::vector<std::string>{s2, s1}, sink));
    const auto again = find_duplicates(lib.sources(), 0.95, std::vector<std::string>{s1, "", s2, s1}, sink);
    ASSERT_TRUE(again);
    EXPECT_EQ(lib.row_reads, 1);
    ASSERT_EQ(again->groups.size(), 1U);
    ASSERT_TRUE(find_duplicates(lib.sources(), 0.95, std::nullopt, sink));  // "all" is another key
    EXPECT_EQ(lib.row_reads, 2);
}

TEST_F(DuplicateScanTest, CancelEndsEitherStageEmptyAndTheNextScanClearsTheFlag) {
    lib.on_rows = [] { cancel_dedup_scan(); };
    sent.clear();
    auto r = find_duplicates(lib.sources(), 0.9, std::nullopt, sink);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->cancelled);
    EXPECT_TRUE(r->groups.empty());
    EXPECT_EQ(sent.back(), (DuplicateProgress{"done", 0, 0, 0, true, true}));

    // In the pair search: the row-256 check sees the request.
    lib.on_rows = {};
    const auto many = unit_vectors(300, 4, 11, 0);
    for (std::size_t i = 0; i < many.size(); ++i) lib.vectors.emplace_back("v" + std::to_string(i), many[i]);
    sent.clear();
    r = find_duplicates(lib.sources(), 0.9, std::nullopt, sink);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->cancelled);  // the earlier request was cleared at start
    invalidate_duplicates_cache();
    DuplicateSources s = lib.sources();
    auto inner = s.vectors;
    s.vectors = [&](const std::vector<std::string>* scope) {
        cancel_dedup_scan();  // arrives after stage 1: seen at row 0 of the pair search
        return inner(scope);
    };
    sent.clear();
    r = find_duplicates(s, 0.9, std::nullopt, sink);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->cancelled);
    EXPECT_EQ(sent.back(), (DuplicateProgress{"done", 0, 304, 0, true, true}));
    EXPECT_EQ(lib.row_reads, 3);
    ASSERT_TRUE(find_duplicates(lib.sources(), 0.9, std::nullopt, sink));  // nothing was cached
    EXPECT_EQ(lib.row_reads, 4);
}

// ---- verdicts

struct Files {
    qm_test::TempDir dir{"qm-verify"};
    std::string make(std::string name, std::string bytes) {
        const auto p = (dir / name).string();
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    }
    ScopeCheck under_dir() const {
        return [root = fs::canonical(dir.path)](const fs::path& p) -> qm::Result<fs::path> {
            std::error_code ec;
            auto real = fs::canonical(p, ec);
            if (ec) return qm::fail("{}: {}", p.string(), ec.message());
            if (!real.string().starts_with(root.string() + "/")) return qm::fail("不在图库范围内: {}", p.string());
            return real;
        };
    }
};

TEST(DedupVerification, VerdictTable) {
    Files f;
    const std::string block(kCompareBlock, 'a');
    const auto keep = f.make("keep.jpg", block + "tail");
    const auto copy = f.make("copy.jpg", block + "tail");
    const auto last_byte = f.make("last.jpg", block + "taiL");
    const auto shorter = f.make("short.jpg", block);
    const auto exact_block = f.make("block.jpg", block);
    const auto exact_block2 = f.make("block2.jpg", block);
    const auto empty1 = f.make("empty1.jpg", "");
    const auto empty2 = f.make("empty2.jpg", "");
    const auto gone = (f.dir / "gone.jpg").string();
    fs::create_symlink(keep, f.dir / "link.jpg");
    const auto link = (f.dir / "link.jpg").string();
    const auto dotted = (f.dir / "sub" / ".." / "keep.jpg").string();
    fs::create_directories(f.dir / "sub");
    const auto hard = (f.dir / "hard.jpg").string();
    fs::create_hard_link(keep, hard);
    const auto outside = qm_test::TempDir("qm-outside");
    const auto out_file = (outside / "copy.jpg").string();
    std::ofstream(out_file, std::ios::binary) << block + "tail";

    struct Case { std::string type; std::vector<std::string> keep; std::string del; std::string verdict; std::string detail; };
    const std::string same_file = "无法读取比对（与保留项是同一个文件），请人工确认";
    const Case cases[] = {
        {"exact", {keep}, copy, "identical", "与保留项逐字节相同"},
        {"exact", {keep}, last_byte, "different", "首尾指纹相同但中间内容不同（请人工确认后再删）"},
        {"exact", {keep}, shorter, "different", "与保留项内容不同（大小已不一致）"},
        {"exact", {}, copy, "different", "与保留项内容不同（大小已不一致）"},
        {"exact", {exact_block}, exact_block2, "identical", "与保留项逐字节相同"},
        {"exact", {empty1}, empty2, "identical", "与保留项逐字节相同"},
        {"exact", {empty1}, shorter, "different", "与保留项内容不同（大小已不一致）"},
        {"exact", {gone, copy}, keep, "identical", "与保留项逐字节相同"},
        {"exact", {keep}, keep, "different", same_file},
        {"exact", {keep}, link, "different", same_file},
        {"exact", {keep}, dotted, "different", same_file},
        {"exact", {copy, keep}, hard, "different", same_file},  // an identical copy does not hide it
        {"similar", {keep}, gone, "similar", "视觉相似组（按相似度选择删除）"},
        {"Exact", {keep}, copy, "similar", "视觉相似组（按相似度选择删除）"},
        {" exact", {keep}, copy, "similar", "视觉相似组（按相似度选择删除）"},
    };
    for (const auto& c : cases) {
        const auto v = verify_dedup_files({{c.type, c.keep, {c.del}}}, f.under_dir());
        ASSERT_EQ(v.size(), 1U);
        EXPECT_EQ(v[0].path, c.del);
        EXPECT_EQ(v[0].verdict, c.verdict) << c.del;
        EXPECT_EQ(v[0].detail, c.detail) << c.del;
    }
    // Missing and out-of-scope files: cannot compare, with the reason; the outside one is never
    // opened even though it is a true copy.
    const auto missing = verify_dedup_files({{"exact", {keep}, {gone}}}, f.under_dir());
    EXPECT_EQ(missing[0].verdict, "different");
    EXPECT_TRUE(missing[0].detail.starts_with("无法读取比对（")) << missing[0].detail;
    EXPECT_NE(missing[0].detail.find("No such file"), std::string::npos) << missing[0].detail;
    const auto out = verify_dedup_files({{"exact", {keep}, {out_file}}}, f.under_dir());
    EXPECT_EQ(out[0].verdict, "different");
    EXPECT_NE(out[0].detail.find("不在图库范围内"), std::string::npos) << out[0].detail;
    // Order and counts; the background form answers the same.
    const std::vector<DedupDeleteIntent> plan{{"exact", {keep}, {copy, shorter}}, {"exact", {keep}, {}},
                                              {"similar", {}, {gone}}};
    const auto all = verify_dedup_files_in_background(plan, f.under_dir());
    ASSERT_EQ(all.size(), 3U);
    EXPECT_EQ(all[0].verdict, "identical");
    EXPECT_EQ(all[1].verdict, "different");
    EXPECT_EQ(all[2].path, gone);
    EXPECT_TRUE(verify_dedup_files({}, f.under_dir()).empty());
}

}  // namespace dc
