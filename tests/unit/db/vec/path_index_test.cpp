#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <string>

#include "db/vec/path_index.hpp"

namespace qm::db {
namespace {

std::shared_ptr<const std::string> p(std::string s) { return std::make_shared<const std::string>(std::move(s)); }

std::uint64_t constant_hash(std::string_view) { return 42; }
std::uint64_t two_values_hash(std::string_view s) { return s.size() % 2; }

class PathIndexTest : public ::testing::TestWithParam<PathIndex::HashFn> {};

// With the real hash and with hashes that collide on every bit, the index behaves like a map,
// and a copy taken earlier never sees later assignments.
TEST_P(PathIndexTest, BehavesLikeAMapAndCopiesStayUnchanged) {
    PathIndex index(GetParam());
    std::map<std::string, std::uint64_t> model;
    std::mt19937 rng(11);
    PathIndex frozen = index;
    std::map<std::string, std::uint64_t> frozen_model;
    for (int step = 0; step < 3000; ++step) {
        const std::string path = "/photos/" + std::to_string(rng() % 700) + ".jpg";
        const std::uint64_t row = static_cast<std::uint64_t>(step);
        const auto previous = index.assign(p(path), row);
        const auto it = model.find(path);
        ASSERT_EQ(previous.has_value(), it != model.end()) << path;
        if (previous) {
            ASSERT_EQ(*previous, it->second);
        }
        model[path] = row;
        if (step == 1500) {
            frozen = index;
            frozen_model = model;
        }
    }
    ASSERT_EQ(index.size(), model.size());
    for (const auto& [path, row] : model) ASSERT_EQ(index.find(path), row) << path;
    EXPECT_FALSE(index.find("/photos/missing.jpg"));
    EXPECT_FALSE(index.find("/PHOTOS/1.jpg")) << "exact bytes only";
    ASSERT_EQ(frozen.size(), frozen_model.size());
    for (const auto& [path, row] : frozen_model) ASSERT_EQ(frozen.find(path), row) << path;

    std::map<std::string, std::uint64_t> visited;
    index.for_each([&](const std::shared_ptr<const std::string>& path, std::uint64_t row) { visited[*path] = row; });
    EXPECT_EQ(visited, model);
}

// Building at once gives the same map as assigning one by one, and the result takes further
// assignments. The larger case deals its pairs in several chunks, a path's copies falling in
// different ones, so the later pair must win across chunks too.
TEST_P(PathIndexTest, BuildMatchesAssignment) {
    struct Case {
        const char* why;
        std::uint64_t pairs, paths;
    };
    const Case cases[] = {{"a few pairs", 2000, 900}, {"pairs over several chunks", 40'000, 300}};
    tbb::task_arena pool(4);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        std::mt19937 rng(5);
        std::vector<PathIndex::Pair> pairs;
        std::map<std::string, std::uint64_t> model;
        for (std::uint64_t row = 0; row < c.pairs; ++row) {
            const std::string path = "/b/" + std::to_string(rng() % c.paths);
            pairs.emplace_back(p(path), row);
            model[path] = row;  // the later pair wins
        }
        PathIndex index = PathIndex::build(pairs, GetParam());
        ASSERT_EQ(index.size(), model.size());
        for (const auto& [path, row] : model) ASSERT_EQ(index.find(path), row) << path;
        const PathIndex on_pool = PathIndex::build(pairs, GetParam(), &pool);
        ASSERT_EQ(on_pool.size(), model.size());
        for (const auto& [path, row] : model) ASSERT_EQ(on_pool.find(path), row) << path;
        std::map<std::string, std::uint64_t> visited;
        on_pool.for_each([&](const std::shared_ptr<const std::string>& path, std::uint64_t row) {
            EXPECT_TRUE(visited.emplace(*path, row).second) << "one entry a path: " << *path;
        });
        EXPECT_EQ(visited, model);
        EXPECT_FALSE(index.find("/b/x"));
        const PathIndex frozen = index;
        EXPECT_EQ(index.assign(p("/b/new"), 7), std::nullopt);
        EXPECT_EQ(index.assign(p(model.begin()->first), 9), model.begin()->second);
        EXPECT_FALSE(frozen.find("/b/new"));
        EXPECT_EQ(frozen.find(model.begin()->first), model.begin()->second);
    }
    EXPECT_TRUE(PathIndex::build({}, GetParam()).empty());
}

// Paths assigned after a build take over from the built ones: each path is counted and visited
// once with its newest row, whether it was built, assigned over a built one or new, and an
// index copied before the assignments keeps the built rows.
TEST_P(PathIndexTest, AssignmentsAfterBuildShadowBuiltPaths) {
    std::mt19937 rng(23);
    std::vector<PathIndex::Pair> pairs;
    std::map<std::string, std::uint64_t> model;
    for (std::uint64_t row = 0; row < 3000; ++row) {
        const std::string path = "/built/" + std::to_string(rng() % 1200);
        pairs.emplace_back(p(path), row);
        model[path] = row;
    }
    tbb::task_arena pool(4);
    PathIndex index = PathIndex::build(pairs, GetParam(), &pool);
    const PathIndex frozen = index;
    const std::map<std::string, std::uint64_t> frozen_model = model;
    for (std::uint64_t step = 0; step < 2000; ++step) {
        // Built paths, some of them assigned twice, and paths the build never had.
        const std::string path =
            step % 3 == 0 ? "/new/" + std::to_string(rng() % 400) : "/built/" + std::to_string(rng() % 1200);
        const std::uint64_t row = 10'000 + step;
        const auto previous = index.assign(p(path), row);
        const auto it = model.find(path);
        ASSERT_EQ(previous.has_value(), it != model.end()) << path;
        if (previous) {
            ASSERT_EQ(*previous, it->second) << path;
        }
        model[path] = row;
    }
    ASSERT_EQ(index.size(), model.size());
    for (const auto& [path, row] : model) ASSERT_EQ(index.find(path), row) << path;
    EXPECT_FALSE(index.find("/built/x"));
    std::map<std::string, std::uint64_t> visited;
    index.for_each([&](const std::shared_ptr<const std::string>& path, std::uint64_t row) {
        EXPECT_TRUE(visited.emplace(*path, row).second) << "one entry a path: " << *path;
    });
    EXPECT_EQ(visited, model);
    ASSERT_EQ(frozen.size(), frozen_model.size());
    for (const auto& [path, row] : frozen_model) ASSERT_EQ(frozen.find(path), row) << path;
    EXPECT_FALSE(frozen.find("/new/1"));
}

// One path or two: the shapes where the root itself holds the entries.
TEST_P(PathIndexTest, BuildOfOneOrTwoPaths) {
    for (const std::vector<std::string>& paths : {std::vector<std::string>{"/only"}, std::vector<std::string>{"/a", "/bb"}}) {
        std::vector<PathIndex::Pair> pairs;
        for (std::size_t i = 0; i < paths.size(); ++i) pairs.emplace_back(p(paths[i]), i);
        PathIndex index = PathIndex::build(pairs, GetParam());
        ASSERT_EQ(index.size(), paths.size());
        for (std::size_t i = 0; i < paths.size(); ++i) EXPECT_EQ(index.find(paths[i]), i) << paths[i];
        EXPECT_FALSE(index.find("/other"));
        EXPECT_EQ(index.assign(p("/other"), 9), std::nullopt);
        EXPECT_EQ(index.find("/other"), 9u);
        for (std::size_t i = 0; i < paths.size(); ++i) EXPECT_EQ(index.find(paths[i]), i) << paths[i];
    }
}

INSTANTIATE_TEST_SUITE_P(Hashes, PathIndexTest,
                         ::testing::Values(&PathIndex::default_hash, &constant_hash, &two_values_hash));

}  // namespace
}  // namespace qm::db
