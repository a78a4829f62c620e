/*
 * Checks the queries behind library cleanup: blurry photos under a threshold, photos not yet
 * measured for blur, candidates for duplicate detection, and details of a chosen list of paths.
 * They all run on the same six photos, whose blur scores draw the line between the groups: a
 * negative score means unmeasured, while 0 is a real and very low measurement. Limits, offsets, an
 * empty table and out-of-range sizes are covered as well.
 */
#include "db/cleanup_queries.hpp"

#include <algorithm>

#include <gtest/gtest.h>

#include "unit/db/browse_fixture.hpp"

using namespace qm::db;

class CleanupQueries : public BrowseTest {
protected:
    void SetUp() override {
        BrowseTest::SetUp();
        // Four rows have a score of 0 or more and two have a negative one. -7.5 is there beside -1
        // so that a query testing for exactly -1 would be caught.
        exec(R"(
            INSERT INTO photos (image_id, path, content_hash, datetime, width, height, rating, blur_score, file_size)
            VALUES ('i', '/sharp',   'h1', '2024-01-01 10:00:00', 4000, 3000, 5, 250.0, 1000),
                   ('i', '/zero',    'h2', '2024-01-02 10:00:00', 100,  100,  0, 0,     2000),
                   ('i', '/soft',    'h2', '',                    200,  100,  1, 40.5,  3000),
                   ('i', '/edge',    'h3', '',                    10,   10,   2, 100,   4000),
                   ('i', '/pending', '',   '',                    0,    0,    0, -1,    0),
                   ('i', '/odd',     '',   '',                    0,    0,    0, -7.5,  0);
        )");
    }
};

TEST_F(CleanupQueries, BlurryPhotosAreMeasuredAndBelowTheThreshold) {
    struct Case {
        double threshold;
        std::int64_t limit;
        std::vector<std::string> paths;
        const char* why;
    };
    // At threshold 100 the measured scores are 0, 40.5, 100 and 250, and only the first two lie
    // below it. At 100.5 the 100 joins them, listed last because the order is by rising score.
    const Case cases[] = {
        {100, 10, {"/zero", "/soft"}, "0 is measured; a score equal to the threshold is not below it"},
        {100.5, 10, {"/zero", "/soft", "/edge"}, "blurriest first"},
        {1000, 2, {"/zero", "/soft"}, "at most the limit"},
        {1000, -1, {"/zero", "/soft", "/edge", "/sharp"}, "a negative limit is none"},
        {1000, 0, {}, "a limit of 0"},
        {0, 10, {}, "a threshold of 0"},
        {-5, 10, {}, "a negative threshold never reaches unmeasured photos"},
    };
    for (const Case& c : cases) {
        auto rows = query_blurry_photos(*db, c.threshold, c.limit);
        ASSERT_TRUE(rows) << c.why << ": " << rows.error().message;
        EXPECT_EQ(texts_of(*rows, [](const BlurryPhotoRow& r) { return r.path; }), c.paths) << c.why;
    }
    auto soft = query_blurry_photos(*db, 41, 1);
    ASSERT_TRUE(soft);
    // Both 0 and 40.5 are under 41, so the limit of 1 keeps the lower, /zero. Comparing the whole
    // row also pins which column fills which field.
    EXPECT_EQ(*soft, (std::vector<BlurryPhotoRow>{{"/zero", 0, 100, 100, "2024-01-02 10:00:00", 2000}}));
}

TEST_F(CleanupQueries, UnmeasuredPhotosPageAndCount) {
    auto count = count_photos_without_blur_score(*db);
    ASSERT_TRUE(count) << count.error().message;
    EXPECT_EQ(*count, 2);  // -1 and any other negative score
    auto all = paths_without_blur_score(*db, 10, 0);
    ASSERT_TRUE(all) << all.error().message;
    // The test relies on no particular order between the two paths, only on single-row pages
    // following the same order as the full list, so that paging neither skips nor repeats a photo.
    auto sorted = *all;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, (std::vector<std::string>{"/odd", "/pending"}));
    auto first = paths_without_blur_score(*db, 1, 0);
    auto second = paths_without_blur_score(*db, 1, 1);
    ASSERT_TRUE(first && second);
    EXPECT_EQ((std::vector<std::string>{first->at(0), second->at(0)}), *all);
    EXPECT_TRUE(paths_without_blur_score(*db, 10, 2)->empty());
}

TEST_F(CleanupQueries, EmptyLibraryGivesEmptyAnswers) {
    exec("DELETE FROM photos");
    EXPECT_TRUE(get_all_photos_for_dedup(*db)->empty());
    EXPECT_TRUE(query_blurry_photos(*db, 1000, 10)->empty());
    EXPECT_TRUE(paths_without_blur_score(*db, 10, 0)->empty());
    EXPECT_EQ(*count_photos_without_blur_score(*db), 0);
    // A path with no row in the table is left out of the result and is not an error.
    const std::vector<std::string> some{"/sharp"};
    EXPECT_TRUE(get_photos_for_smart_pick(*db, some)->empty());
}

TEST_F(CleanupQueries, DedupKeepsTheLowBitsOfAnOversizedWidth) {
    // 4294967297 is 2^32 + 1, so its low 32 bits are 1; -1 becomes 4294967295.
    exec("UPDATE photos SET width = 4294967297, height = -1 WHERE path = '/sharp'");
    auto rows = get_all_photos_for_dedup(*db);
    ASSERT_TRUE(rows) << rows.error().message;
    auto sharp = std::find_if(rows->begin(), rows->end(), [](auto& r) { return r.path == "/sharp"; });
    ASSERT_NE(sharp, rows->end());
    EXPECT_EQ(*sharp, (DedupCandidate{"/sharp", "h1", 1, 4294967295u, "2024-01-01 10:00:00"}));
    EXPECT_EQ(rows->size(), 6u);
    // The listing rows are strict about 32 bits.
    EXPECT_FALSE(query_blurry_photos(*db, 1000, -1));
    const std::vector<std::string> one{"/sharp"};
    EXPECT_FALSE(get_photos_for_smart_pick(*db, one));
}

TEST_F(CleanupQueries, SmartPickReadsTheListedPhotosInChunks) {
    auto one = get_photos_for_smart_pick(*db, std::vector<std::string>{"/soft"});
    ASSERT_TRUE(one) << one.error().message;
    EXPECT_EQ(*one, (std::vector<SmartPickRow>{{"/soft", 40.5, 200, 100, 1, ""}}));

    // 1001 paths: statements of 500, 500 and 1. "/sharp" twice in the first chunk counts once,
    // "/zero" in the first and second chunks twice, "/edge" alone in the last chunk once.
    std::vector<std::string> paths;
    // Indexes 0-499, 500-999 and 1000 form the three statements. The result is therefore four
    // rows: two from the first, /zero again from the second, /edge from the third.
    for (int i = 0; i < 1001; ++i) paths.push_back("/missing-" + std::to_string(i));
    paths[0] = paths[10] = "/sharp";
    paths[20] = paths[700] = "/zero";
    paths[1000] = "/edge";
    auto rows = get_photos_for_smart_pick(*db, paths);
    ASSERT_TRUE(rows) << rows.error().message;
    auto got = texts_of(*rows, [](const SmartPickRow& r) { return r.path; });
    ASSERT_EQ(got.size(), 4u);
    // Only the first two rows come from the same statement; the rest stay unsorted because chunks
    // must be appended in list order.
    std::sort(got.begin(), got.begin() + 2);  // within one statement the order is the database's
    EXPECT_EQ(got, (std::vector<std::string>{"/sharp", "/zero", "/zero", "/edge"}));
    EXPECT_TRUE(get_photos_for_smart_pick(*db, std::vector<std::string>{})->empty());
}
