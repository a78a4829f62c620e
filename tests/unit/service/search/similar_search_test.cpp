// Similar-image search over a real library database and vector file, with a fake provider
// that counts what it is asked; and the index maintenance operations on the same library.
#include "service/search/similar_search.hpp"

#include <atomic>
#include <fstream>

#include <gtest/gtest.h>

#include "common/cosine_vector.hpp"
#include "service/library/removals/index_removal.hpp"
#include "unit/db/db_fixture.hpp"

using namespace qm;
using namespace qm::service;

namespace {

using qm_test::at_cosine;

// Answers embed_image only. Every other embedding call fails with "unused", so a search that took
// another route to a vector would end in an error instead of passing unnoticed.
class FakeSimilarProvider final : public ml::EmbeddingProvider {
public:
    // Mutable because embed_image is const. A count of 0 proves that no file reached the provider,
    // and 1 that exactly one did.
    mutable std::atomic<int> image_calls{0};
    // Tests may replace this answer. By default it is the vector that at_cosine(1.0) also gives to
    // the stored photos, so a file embedded here matches such a photo with similarity 1.0.
    Result<ml::Embedding> image_answer = at_cosine(1.0);

    std::string_view name() const override { return "fake"; }
    bool is_remote() const override { return false; }
    const ml::ModelInfo& model_info() const override { return info_; }
    std::size_t dim() const override { return db::kEmbeddingDim; }
    Result<ml::Embedding> embed_text(std::string_view) const override { return fail("unused"); }
    Result<std::vector<ml::Embedding>> embed_texts(std::span<const std::string>) const override {
        return fail("unused");
    }
    Result<ml::Embedding> embed_image(std::span<const std::uint8_t>) const override {
        ++image_calls;
        return image_answer;
    }
    Result<ml::Embedding> embed_image_rgb(std::span<const std::uint8_t>) const override { return fail("unused"); }
    Result<std::vector<ml::Embedding>> embed_images_rgb(std::span<const std::vector<std::uint8_t>>) const override {
        return fail("unused");
    }
    Result<std::vector<ml::Embedding>> embed_images(std::span<const std::vector<std::uint8_t>>) const override {
        return fail("unused");
    }
    std::string execution_provider() const override { return "CPU"; }

private:
    ml::ModelInfo info_{"fake", db::kEmbeddingDim, 52};
};

}  // namespace

// Points the search dependencies at the library fixture, the fake provider and a page cache of its
// own. The deps hold plain pointers to these members, so they are valid only while the fixture
// lives.
class SimilarSearchTest : public LibraryTest {
protected:
    void SetUp() override {
        LibraryTest::SetUp();
        deps.vectors = &facade;
        // The store is handed over as a callable that looks up the fixture's current store when it
        // is called. A test can swap in one that returns a null pointer to stand for a library
        // whose vector store is not open yet.
        deps.store = [this] { return store; };
        deps.embeddings = &provider;
        deps.pages = &pages;
    }
    std::string path_of(const std::string& name) const { return (dir.path / name).string(); }

    // The second argument decides the ranking: similarity is (1 + cosine) / 2, so a photo at
    // cosine 0.9 scores 0.95 against one at 1.0. Both place fields are filled so that a test can
    // see them being cleared.
    void add(const std::string& name, std::vector<float> v) {
        db::PhotoRecord r = vector_photo("id-" + name, path_of(name), std::move(v));
        r.meta.location = "Somewhere";
        r.meta.location_district = "District";
        add_record(r);
    }

    void write_file(const std::string& name, const std::string& bytes) {
        // The temporary stream is closed at the end of this statement, so the bytes are on disk
        // before a search opens the file.
        std::ofstream(dir.path / name, std::ios::binary) << bytes;
    }

    FakeSimilarProvider provider;
    SearchPageCache pages;
    SimilarSearchDeps deps;
};

// The source photo would score 1.0 and lead the list, so finding p0 first shows that it was left
// out. Three results also show that the limit counts after this exclusion.
TEST_F(SimilarSearchTest, StoredVectorIsUsedWithoutReadingTheFileAndThePhotoLeavesItsOwnResults) {
    // The files do not exist: a stored vector must never lead to a read.
    add("self.jpg", at_cosine(1.0));
    // Cosines 0.9, 0.8, 0.7, 0.6 and 0.5 give similarities 0.95, 0.9, 0.85, 0.8 and 0.75, so a
    // limit of 3 must return p0, p1 and p2 in that order.
    for (int i = 0; i < 5; ++i) add("p" + std::to_string(i) + ".jpg", at_cosine(0.9 - 0.1 * i));
    auto found = similar_images(deps, path_of("self.jpg"), 3);
    ASSERT_TRUE(found) << found.error().message;
    EXPECT_EQ(provider.image_calls.load(), 0);
    ASSERT_EQ(found->size(), 3u);
    EXPECT_EQ((*found)[0].path, path_of("p0.jpg"));
    EXPECT_EQ((*found)[2].path, path_of("p2.jpg"));
    // (1 + 0.9) / 2 = 0.95. The tolerance leaves room for the rounding of stored vectors.
    EXPECT_NEAR((*found)[0].similarity, 0.95, 2e-3);
}

// Both the lookup of a stored vector and the exclusion of the source photo go by the path as
// spelled. Another spelling of a library path therefore counts as an outside file, and the photo
// itself may appear among its results.
TEST_F(SimilarSearchTest, AnotherSpellingOfThePathIsEmbeddedFromTheFileAndFindsThePhotoItself) {
    add("p0.jpg", at_cosine(1.0));
    add("p1.jpg", at_cosine(0.5));
    // The bytes are no picture, which the fake provider does not mind. They must not all be zero,
    // because a zero-filled file is refused before the provider is asked.
    write_file("p0.jpg", std::string(100, 'x'));
    // Joining path parts does not normalise them, so the "." stays in the string and it differs
    // from the stored path.
    const std::string other = (dir.path / "." / "p0.jpg").string();
    auto found = similar_images(deps, other, 5);
    ASSERT_TRUE(found) << found.error().message;
    EXPECT_EQ(provider.image_calls.load(), 1);
    ASSERT_EQ(found->size(), 2u);
    EXPECT_EQ((*found)[0].path, path_of("p0.jpg"));
    EXPECT_NEAR((*found)[0].similarity, 1.0, 1e-3);
}

// The two photos sit on either side of the page's similarity floor: (1 - 0.4) / 2 = 0.3 stays and
// (1 - 0.42) / 2 = 0.29 goes. The dropped photo must not be counted in total or totalMatches
// either.
TEST_F(SimilarSearchTest, PageDropsWeakMatchesClearsPlaceAndRatingAndPublishes) {
    add("self.jpg", at_cosine(1.0));
    add("pass.jpg", at_cosine(-0.4));   // similarity 0.3: kept
    add("weak.jpg", at_cosine(-0.42));  // similarity 0.29: dropped
    auto page = similar_images_page(deps, path_of("self.jpg"), std::nullopt, std::nullopt);
    ASSERT_TRUE(page) << page.error().message;
    ASSERT_EQ(page->results.size(), 1u);
    const auto& r = page->results[0];
    EXPECT_EQ(r.path, path_of("pass.jpg"));
    EXPECT_FALSE(r.meta.location.has_value());
    EXPECT_FALSE(r.meta.location_district.has_value());
    EXPECT_FALSE(r.rating.has_value());
    // The width must survive: only the place and the rating are taken out, not the whole metadata.
    EXPECT_TRUE(r.meta.width.has_value());
    EXPECT_EQ(page->total, 1u);
    EXPECT_EQ(page->totalMatches, 1u);
    EXPECT_FALSE(page->capped);
    EXPECT_FALSE(page->hasMore);
    // Pages are counted from 0, so the cache must hold under this id exactly what the search has
    // just answered.
    auto again = pages.page(page->searchId, 0);
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(again->results, page->results);
}

TEST_F(SimilarSearchTest, TopKZeroStillTakesASearchIdAndPagesFollowThePageSize) {
    add("self.jpg", at_cosine(1.0));
    // Similarities run from 0.95 down to 0.8, so all four photos pass the floor and only top-k and
    // the page size limit what comes back.
    for (int i = 0; i < 4; ++i) add("p" + std::to_string(i) + ".jpg", at_cosine(0.9 - 0.1 * i));
    auto first = similar_images_page(deps, path_of("self.jpg"), 0, std::nullopt);
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_TRUE(first->results.empty());
    EXPECT_EQ(first->total, 0u);
    EXPECT_FALSE(first->hasMore);
    auto paged = similar_images_page(deps, path_of("self.jpg"), 10, 3);
    ASSERT_TRUE(paged) << paged.error().message;
    // Ids grow from search to search, and the empty search used one up as well.
    EXPECT_GT(paged->searchId, first->searchId);
    EXPECT_EQ(paged->results.size(), 3u);
    EXPECT_TRUE(paged->hasMore);
    EXPECT_EQ(paged->total, 4u);
    // Four matches at three a page leave one for page 1.
    auto second = pages.page(paged->searchId, 1);
    ASSERT_TRUE(second) << second.error().message;
    EXPECT_EQ(second->results.size(), 1u);
    EXPECT_FALSE(pages.page(first->searchId, 0).has_value());  // replaced by the later search
}

// One good search is published first so that the cache has something to lose. After each failure
// its page must still be there, which shows that a search replaces the cached results only once it
// has succeeded.
TEST_F(SimilarSearchTest, FailuresAnswerTheirTextAndLeaveThePageCacheAlone) {
    add("self.jpg", at_cosine(1.0));
    add("p0.jpg", at_cosine(0.9));
    auto published = similar_images_page(deps, path_of("self.jpg"), std::nullopt, std::nullopt);
    ASSERT_TRUE(published);
    write_file("zeros.jpg", std::string(128, '\0'));
    write_file("text.jpg", "this is no picture at all, only some text under a picture's name");

    struct Case {
        const char* why;
        // Changes made here are not undone between rows, so the order of the rows matters: the
        // failing provider stays in place for the last row, and the null store must come last.
        std::function<void()> arrange;
        std::string path;
        // Compared as a prefix, because the text for an unreadable file goes on with details that
        // are not pinned here.
        std::string error;  // expected prefix
    };
    const std::vector<Case> cases = {
        {"no stored vector and no file", [] {}, path_of("missing.jpg"), "Failed to read image: "},
        {"a zero-filled broken copy", [] {}, path_of("zeros.jpg"), "全零文件（拷贝损坏），跳过解码"},
        {"the provider cannot decode it", [this] { provider.image_answer = fail("图片解码失败: not an image"); },
         path_of("text.jpg"), "图片解码失败: not an image"},
        {"no vector store yet", [this] { deps.store = [] { return std::shared_ptr<db::VecStore>(); }; },
         path_of("self.jpg"), "VecStore 未初始化"},
    };
    for (const auto& c : cases) {
        c.arrange();
        auto r = similar_images_page(deps, c.path, std::nullopt, std::nullopt);
        ASSERT_FALSE(r) << c.why;
        // rfind with start position 0 can match only at the beginning, so a result of 0 means
        // "starts with".
        EXPECT_EQ(r.error().message.rfind(c.error, 0), 0u) << c.why << ": " << r.error().message;
        EXPECT_TRUE(pages.page(published->searchId, 0).has_value()) << c.why;
    }
}

// A file read in place of a stored vector is a path-taking command's file: it must lie in scope.
TEST_F(SimilarSearchTest, AFileReadForItsVectorMustPassTheScope) {
    add("self.jpg", at_cosine(1.0));
    add("p0.jpg", at_cosine(0.9));
    write_file("outside.jpg", std::string(100, 'x'));
    std::vector<std::string> asked;
    // Refuses every path and records what it was asked, so the list shows afterwards which
    // searches consulted the scope at all.
    deps.file_scope = [&](const std::string& p) -> Result<void> {
        asked.push_back(p);
        return fail("路径不在允许的范围内: {}", p);
    };
    auto refused = similar_images_page(deps, path_of("outside.jpg"), std::nullopt, std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "路径不在允许的范围内: " + path_of("outside.jpg"));
    EXPECT_EQ(provider.image_calls.load(), 0) << "nothing of the file was read";
    // The answer is the read error and not the scope's refusal, so a file that does not exist is
    // reported before the scope is asked.
    auto missing = similar_images_page(deps, path_of("missing.jpg"), std::nullopt, std::nullopt);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().message.starts_with("Failed to read image: ")) << "a missing file keeps its text";
    auto stored = similar_images_page(deps, path_of("self.jpg"), std::nullopt, std::nullopt);
    ASSERT_TRUE(stored) << "a stored vector reads no file: " << stored.error().message;
    // One entry for three searches: neither the missing file nor the photo with a stored vector
    // reached the scope check.
    EXPECT_EQ(asked, std::vector<std::string>{path_of("outside.jpg")});
}

TEST(SimilarSearch, ElapsedTimesCarryTheirUnit) {
    using namespace std::chrono;
    // The unit is the largest one in which the value is at least 1: 999 ns stays in nanoseconds
    // while 12,000 ns becomes 12µs. Fractions are kept without trailing zeros, as in 2.25s, and
    // zero is given in nanoseconds.
    const std::vector<std::pair<nanoseconds, std::string>> cases = {
        {nanoseconds(1'500'000), "1.5ms"}, {nanoseconds(12'000), "12µs"}, {nanoseconds(999), "999ns"},
        {nanoseconds(2'250'000'000), "2.25s"}, {nanoseconds(0), "0ns"},
    };
    for (const auto& [d, text] : cases) EXPECT_EQ(format_elapsed(d), text);
}

// Index maintenance on the same kind of library.
TEST_F(SimilarSearchTest, DeletingFromTheIndexRemovesVectorsRowsAndDerivedRows) {
    add("a.jpg", at_cosine(1.0));
    add("b.jpg", at_cosine(0.5));
    const std::string a = path_of("a.jpg"), b = path_of("b.jpg"), stray = path_of("stray.jpg");
    // The stray path has a favourite but no photo row, which lets the test tell cleaning by the
    // given paths from cleaning by the photos actually deleted.
    exec("INSERT INTO favorites (path) VALUES ('" + a + "'), ('" + stray + "')");
    exec("INSERT INTO tags (name, path) VALUES ('cat', '" + a + "'), ('cat', '" + b + "')");
    ASSERT_EQ(store->current_snapshot()->live_rows(), 2u);

    // An empty list must succeed, report 0 and touch nothing. It must not be read as "all photos".
    std::vector<std::string> none;
    auto zero = delete_photos_from_index(facade, db.get(), none);
    ASSERT_TRUE(zero);
    EXPECT_EQ(*zero, 0u);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM favorites"), "2");

    std::vector<std::string> gone{a, stray};
    auto removed = delete_photos_from_index(facade, db.get(), gone);
    ASSERT_TRUE(removed) << removed.error().message;
    EXPECT_EQ(*removed, 1u);  // the stray path is no photo
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM photos"), "1");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM favorites"), "0");  // the stray path's row goes too
    // A single value can stand for the whole check: the tag of a.jpg is gone, so the row of b.jpg
    // is the one left.
    EXPECT_EQ(scalar("SELECT path FROM tags"), b);
    EXPECT_EQ(store->current_snapshot()->live_rows(), 1u);
}

TEST_F(SimilarSearchTest, ADerivedRowFailureIsReportedWhileThePhotosAreGone) {
    add("a.jpg", at_cosine(1.0));
    // Without this table the cleanup of derived rows fails. That step comes after the photos are
    // deleted and does not roll them back, so a caller that gets this error must still treat the
    // photos as removed.
    exec("DROP TABLE photo_texts");  // (not photo_colors: the photos' own delete trigger writes it)
    std::vector<std::string> gone{path_of("a.jpg")};
    auto r = delete_photos_from_index(facade, db.get(), gone);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message.rfind("清理派生行失败: ", 0), 0u) << r.error().message;
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM photos"), "0");
    // A null database is an error of its own, even though the photo in the list is already gone.
    auto no_db = delete_photos_from_index(facade, nullptr, gone);
    ASSERT_FALSE(no_db);
    EXPECT_EQ(no_db.error().message, "relational_db 未初始化");
}
