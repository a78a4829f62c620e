/*
 * Runs the place, statistics, memory and moment services on small photo libraries and compares
 * their complete answers, often as JSON text, so field order and list order are part of what is
 * checked. Database tests insert rows through SQL fragments and then call one service. The moment
 * tests follow the data from capture text to seconds, through clustering by time and vector
 * similarity, to the JSON file that generate_moments writes and read_moments loads. State matters
 * in two places: the name upgrade leaves markers in app_kv that stop a later pass, and the
 * memories test needs its process to run in the Shanghai time zone.
 */
#include <atomic>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "platform/file_io.hpp"
#include "records/json_codec.hpp"
#include "service/places/city_footprint.hpp"
#include "service/places/memories.hpp"
#include "service/places/moments.hpp"
#include "service/places/photo_stats.hpp"
#include "service/places/place_upgrade.hpp"
#include "unit/db/db_fixture.hpp"

using namespace qm;
using namespace qm::service;

namespace {

class PlacesDb : public DbTest {
protected:
    // Both strings are pasted into the insert as they are: text values bring their own SQL quotes,
    // and the two lists must match in number and order. The leading commas join them to the
    // columns add_photo already fills.
    void photo(const std::string& path, const std::string& columns, const std::string& values) {
        add_photo(path, ", " + columns, ", " + values);
    }
};

TEST_F(PlacesDb, UpgradeRewritesStaleNamesOnceAndSetsItsMarker) {
    photo("/p/stale.jpg", "gps, location", "'40.13,116.65', '北京市'");           // district missing
    photo("/p/inferred.jpg", "gps_inferred", "'40.13,116.65'");                    // named from the inferred position
    photo("/p/right.jpg", "gps, location, location_district", "'40.13,116.65', '北京市', '顺义区'");
    photo("/p/broken.jpg", "gps, location", "'north,east', '旧名'");               // unusable text clears the names
    photo("/p/nogps.jpg", "location", "'手写'");                                   // no position: never read
    auto changed = upgrade_place_names(db.get());
    ASSERT_TRUE(changed) << changed.error().message;
    // The three are stale (gains its district), inferred (gains both names) and broken (loses its
    // name). The right one has a position too but already holds the correct names, so it does not
    // count.
    EXPECT_EQ(*changed, 3u);
    // In SQLite, joining with NULL gives NULL, so "/p/broken.jpg=/" also shows that cleared names
    // are empty text rather than NULL.
    EXPECT_EQ(column("SELECT path || '=' || location || '/' || location_district FROM photos ORDER BY path"),
              (std::vector<std::string>{"/p/broken.jpg=/", "/p/inferred.jpg=北京市/顺义区", "/p/nogps.jpg=手写/",
                                        "/p/right.jpg=北京市/顺义区", "/p/stale.jpg=北京市/顺义区"}));
    EXPECT_EQ(scalar("SELECT v FROM app_kv WHERE k = 'district_level_migrated_v2'"), "1");

    // This photo has a usable position, so another pass would turn 'x' back into 北京市. That it
    // stays 'x' proves the pass was skipped, which the count of 0 alone would not.
    exec("UPDATE photos SET location = 'x' WHERE path = '/p/right.jpg'");
    auto again = upgrade_place_names(db.get());
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, 0u);  // the marker stops a second pass
    EXPECT_EQ(scalar("SELECT location FROM photos WHERE path = '/p/right.jpg'"), "x");
}

// A library named with older tables (its marker set, no revision) is named again once, so
// that places the older tables missed get their names; then the revision stops a second pass.
TEST_F(PlacesDb, NewerPlaceTablesRenameALibraryOnceMore) {
    photo("/p/old.jpg", "gps, location", "'40.13,116.65', ''");
    // With the marker present and no revision stored, the library looks like one named earlier;
    // the marker by itself must not stop the pass.
    exec("INSERT INTO app_kv (k, v) VALUES ('district_level_migrated_v2', '1')");
    auto changed = upgrade_place_names(db.get());
    ASSERT_TRUE(changed) << changed.error().message;
    EXPECT_EQ(*changed, 1u);
    EXPECT_EQ(scalar("SELECT location || '/' || location_district FROM photos"), "北京市/顺义区");
    EXPECT_EQ(scalar("SELECT v FROM app_kv WHERE k = 'place_tables_revision'"), std::string(kPlaceTablesRevision));
    exec("UPDATE photos SET location = 'x'");
    auto again = upgrade_place_names(db.get());
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, 0u);
}

TEST_F(PlacesDb, CommandsWithoutTheDatabase) {
    EXPECT_EQ(upgrade_place_names(nullptr).error().message, "DB 未初始化");
    EXPECT_EQ(city_footprint(nullptr).error().message, "DB 未初始化");
    EXPECT_EQ(memories(nullptr).error().message, "DB 未初始化");
    EXPECT_EQ(compute_photo_stats(nullptr).error().message, "DB 未初始化");
    // The vector source is left empty: the missing database must be reported before vectors are
    // asked for.
    EXPECT_EQ(generate_moments(nullptr, {}, {}, dir / "m.json").error().message, "DB 未初始化");
}

TEST_F(PlacesDb, CityFootprintAnswersInItsRecordForm) {
    auto empty = city_footprint(db.get());
    ASSERT_TRUE(empty);
    EXPECT_EQ(json::to_text(*empty), "[]");
    photo("/b/2.jpg", "location, datetime, gps", "'北京市', '2024-05-02 10:00:00', '39.9,116.4'");
    photo("/b/1.jpg", "location, datetime", "'北京市', '2023-01-01 09:00:00'");
    photo("/s/1.jpg", "location, location_district, datetime", "'上海市', '黄浦区', '2022-07-07 07:07:07'");
    photo("/none.jpg", "datetime", "'2022-07-07 07:07:07'");
    auto list = city_footprint(db.get());
    ASSERT_TRUE(list);
    // Cities come with the larger count first, and the photo without a location is left out. The
    // two samples of one city may come from different photos: 北京市 shows the path of /b/1.jpg,
    // which has no position, with the position of /b/2.jpg. A city without any position gets an
    // empty sampleGps.
    EXPECT_EQ(json::to_text(*list),
              R"([{"location":"北京市","photoCount":2,"firstDate":"2023-01-01 09:00:00","lastDate":"2024-05-02 10:00:00",)"
              R"("sampleGps":"39.9,116.4","samplePath":"/b/1.jpg"},{"location":"上海市","photoCount":1,)"
              R"("firstDate":"2022-07-07 07:07:07","lastDate":"2022-07-07 07:07:07","sampleGps":"","samplePath":"/s/1.jpg"}])");
}

TEST_F(PlacesDb, PhotoStatsOnAnEmptyAndAMixedLibrary) {
    auto empty = compute_photo_stats(db.get());
    ASSERT_TRUE(empty) << empty.error().message;
    EXPECT_EQ(json::to_text(*empty),
              R"({"totalPhotos":0,"embeddedPhotos":0,"favoritesCount":0,"cameraStats":[],"lensStats":[],)"
              R"("yearlyStats":[],"monthlyStats":[],"weekdayStats":[],"hourlyStats":[],"locationStats":[],)"
              R"("ratingStats":[],"resolutionStats":[]})");

    photo("/a.jpg", "camera, datetime, width, height, rating, has_embedding, location",
          "'Cam', '2024-03-03 08:00:00', 2000, 1000, 5, 1, '北京市'");  // exactly 2 MP
    photo("/b.jpg", "camera, datetime, width, height", "'Cam', '2024:03:04 09:00:00', 6000, 4000");  // EXIF colons, 24 MP
    photo("/c.jpg", "datetime", "'2023-12-31'");
    auto stats = compute_photo_stats(db.get());
    ASSERT_TRUE(stats) << stats.error().message;
    EXPECT_EQ(stats->totalPhotos, 3);
    EXPECT_EQ(stats->embeddedPhotos, 1);
    EXPECT_EQ(stats->cameraStats, (std::vector<StatItem>{{"Cam", 2}}));
    EXPECT_EQ(stats->hourlyStats.size(), 2u);  // the bare date has no hour
    // Lower bounds belong to their bucket: 2000 x 1000 is exactly 2 MP and falls in "2-8MP", while
    // 6000 x 4000 is exactly 24 MP and falls in ">24MP". The photo without a size counts as
    // "<2MP".
    EXPECT_EQ(stats->resolutionStats, (std::vector<StatItem>{{"<2MP", 1}, {"2-8MP", 1}, {">24MP", 1}}));
    // Photos without a rating are counted under "0", whereas a missing camera or location adds no
    // entry to its list.
    EXPECT_EQ(stats->ratingStats, (std::vector<StatItem>{{"0", 2}, {"5", 1}}));
    EXPECT_EQ(stats->locationStats, (std::vector<StatItem>{{"北京市", 1}}));
}

// Memories at a fixed clock; the dates are read in UTC+8 (own process, tests.cmake).
TEST_F(PlacesDb, MemoriesTzShanghaiOrderAndExclusion) {
    const char* tz = std::getenv("TZ");
    // The expected cards hold for this time zone alone, so a run in another one skips the test
    // instead of failing.
    if (tz == nullptr || std::string_view(tz) != "Asia/Shanghai") GTEST_SKIP() << "needs TZ=Asia/Shanghai";
    using namespace std::chrono;
    // The clock is built in UTC: 04:00 there is 12:00 in UTC+8, well away from midnight, so the
    // day is 14 December in both.
    const auto now = sys_days(year_month_day(year(2024), month(12), day(14))) + hours(4);  // 12:00 in Shanghai
    for (const auto& [path, dt] : std::vector<std::pair<std::string, std::string>>{
             {"/d23a", "2023-12-14 08:00:00"}, {"/d23b", "2023-12-14 18:00:00"}, {"/d21", "2021-12-14 10:00:00"},
             {"/w23", "2023-12-12 12:00:00"},  {"/far", "2023-12-10 23:00:00"},  {"/now", "2024-12-14 09:00:00"},
             {"/undated", ""}}) {
        photo(path, "datetime", "'" + dt + "'");
    }
    auto cards = memories(db.get(), now);
    ASSERT_TRUE(cards) << cards.error().message;
    // Day cards come before week cards, newer years first, and within a card the newest photo
    // leads and is the cover: /d23b at 18:00 before /d23a at 08:00. A photo on a day card is not
    // repeated on a week card, so there is none for 2021. /w23, two days off, makes the week;
    // /far, four days off, does not. The current year and the undated photo give no card.
    EXPECT_EQ(json::to_text(*cards),
              R"([{"id":"on_this_day_2023","title":"2023年的今天","subtitle":"2 张照片","memoryType":"on_this_day",)"
              R"("coverPath":"/d23b","paths":["/d23b","/d23a"]},)"
              R"({"id":"on_this_day_2021","title":"2021年的今天","subtitle":"1 张照片","memoryType":"on_this_day",)"
              R"("coverPath":"/d21","paths":["/d21"]},)"
              R"({"id":"this_week_2023","title":"2023年的本周","subtitle":"1 张照片","memoryType":"this_week",)"
              R"("coverPath":"/w23","paths":["/w23"]}])");
}

// ---- moments ----

MomentCandidate cand(std::string path, const std::string& dt, double blur = -1) {
    // A text that does not parse fails the test here and yields a default candidate, so the caller
    // can go on without checking. A blur of -1 ranks below the real scores used in these tests.
    auto c = parse_capture_datetime({std::move(path), dt, blur});
    EXPECT_TRUE(c) << dt;
    return c.value_or(MomentCandidate{});
}

TEST(MomentsParse, CaptureTimes) {
    struct Case {
        const char* text;
        // Failure needs an optional because negative seconds are valid: one second before 1970 is
        // -1. The texts are read without a time zone, so the numbers do not depend on where the
        // test runs. EXIF colons are refused here, although the photo statistics accept them.
        std::optional<std::int64_t> seconds;
    };
    const Case cases[] = {
        {"1970-01-01 00:00:00", 0},         {"2024-02-29 12:00:01", 1709208001},
        {"1969-12-31 23:59:59", -1},        {"2023-02-29 00:00:00", std::nullopt},
        {"2024-02-30 00:00:00", std::nullopt}, {"2024-01-01T00:00:00", std::nullopt},
        {"2024-01-01 00:00", std::nullopt}, {"2024:01:01 00:00:00", std::nullopt},
        {"2024-01-01 24:00:00", std::nullopt}, {"", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = parse_capture_datetime({"/p", c.text, -1});
        EXPECT_EQ(got ? std::optional(got->seconds) : std::nullopt, c.seconds) << c.text;
    }
}

TEST(MomentsCluster, SpansLinksAndCovers) {
    // The similarities against the 0.7 threshold: a-b is 0.8, b-c is 0.24 + 0.572 = 0.81 and a-c
    // is 0.3. So c joins a through b. /e and /f equal /a, which leaves time as the one thing that
    // can part them.
    const VectorMap vectors{
        {"/a", {1, 0, 0}}, {"/b", {0.8f, 0.6f, 0}}, {"/c", {0.3f, 0.954f, 0}}, {"/d", {0, 0, 1}},
        {"/zero", {0, 0, 0}}, {"/e", {1, 0, 0}}, {"/f", {1, 0, 0}},
    };
    // a-b close, b-c close enough, a-c not: one chain. d alone. zero never links.
    std::vector<MomentCandidate> c{cand("/a", "2024-05-01 10:00:00", 10), cand("/b", "2024-05-01 10:10:00", 50),
                                   cand("/c", "2024-05-01 11:00:00"),      cand("/d", "2024-05-01 11:30:00"),
                                   cand("/zero", "2024-05-01 12:00:00"),   cand("/e", "2024-05-01 15:00:00"),
                                   cand("/f", "2024-05-01 18:00:01")};
    MomentParams p;
    p.sim_threshold = 0.7f;
    // The gap is measured between neighbours, not from the start of the span: 12:00:00 to 15:00:00
    // is exactly 3 h and still joins, so the span runs for five hours. /b is the cover because its
    // score of 50 is the highest.
    auto m = cluster_moments(c, vectors, p);
    // /e is 3 h after /zero (in the span) but /f is one second beyond the gap: a span of one.
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(json::to_text(m[0]),
              R"({"id":"m_1714557600","title":"2024-05-01","start":"2024-05-01 10:00:00","end":"2024-05-01 15:00:00",)"
              R"("photos":["/a","/b","/c","/e"],"cover":"/b","scene":""})");

    // max_photos trims the list of a finished group and does not drop the group: with 0 the first
    // moment remains, without photos. min_photos of 1 lets the single photos through as well.
    p.max_photos = 0;
    p.min_photos = 1;
    m = cluster_moments(c, vectors, p);
    ASSERT_EQ(m.size(), 4u);  // {a,b,c,e}, {d}, {zero}, {f}
    EXPECT_TRUE(m[0].photos.empty());
    EXPECT_EQ(m[1].cover, "/d");
    EXPECT_EQ(m[3].id, "m_1714586401");

    p = {};
    // Cosine similarity cannot exceed 1, so nothing links, and the default min_photos removes the
    // groups of one. Each reset of p is needed, as the min_photos of 1 set above would keep them.
    p.sim_threshold = 2;
    EXPECT_TRUE(cluster_moments(c, vectors, p).empty());
    p = {};
    // Neighbours in time are at least 0 s apart, which is already more than -1, so every photo
    // stands alone and is dropped.
    p.time_gap_secs = -1;
    EXPECT_TRUE(cluster_moments(c, vectors, p).empty());
}

// One huge span: the parallel link rows give exactly the serial answer.
TEST(MomentsCluster, ParallelLinksEqualSerial) {
    VectorMap vectors;
    std::vector<MomentCandidate> c;
    // The fixed seed and the wrapping unsigned arithmetic give the same photos on every run, so a
    // difference can be repeated. Adding a draw or changing the order of draws changes all the
    // data after it.
    std::uint32_t seed = 7;
    auto next = [&] {
        seed = seed * 1664525u + 1013904223u;
        // The top 24 bits divided by 2^24 give a value from 0 up to but not including 1, and a
        // float holds 24 bits exactly, so nothing rounds up to 1.
        return static_cast<float>(seed >> 8) / static_cast<float>(1u << 24);
    };
    for (int i = 0; i < 1500; ++i) {
        const std::string path = "/s/" + std::to_string(i);
        // Runs of seven photos share a theme and the five themes return every 35 photos, so links
        // also reach across distant rows instead of staying between neighbours.
        const int theme = (i / 7) % 5;
        std::vector<float> v(16, 0.0f);
        v[theme] = 1.0f;
        for (auto& x : v) x += 0.6f * next();
        vectors[path] = v;
        // The seconds advance by a minute a photo while the text stays fixed; at that spacing all
        // 1500 fall in one span.
        c.push_back({path, "2024-01-01 00:00:00", i * 60, next() * 100});
    }
    MomentParams p;
    p.sim_threshold = 0.93f;
    // The last argument chooses the way of working: SIZE_MAX keeps the links serial and 0 makes
    // them parallel even for small spans.
    const auto serial = cluster_moments(c, vectors, p, SIZE_MAX);
    const auto parallel = cluster_moments(c, vectors, p, 0);
    // Guards the comparison below, which two empty answers or two single groups would pass too
    // easily.
    EXPECT_GT(serial.size(), 1u);
    EXPECT_EQ(serial, parallel);
}

TEST_F(PlacesDb, GenerateWritesTheAnswerAndGetReadsItBack) {
    const auto file = dir / "quillmere" / "moments.json";
    photo("/m/1.jpg", "datetime, has_embedding, blur_score", "'2024-05-01 10:00:00', 1, 3");
    photo("/m/2.jpg", "datetime, has_embedding", "'2024-05-01 10:05:00', 1");
    // A capture time with EXIF colons does not parse; the photo is passed over and the generation
    // still succeeds.
    photo("/m/bad.jpg", "datetime, has_embedding", "'2024:05:01 10:06:00', 1");
    const AllVectors vectors = [] {
        return Result<std::vector<std::pair<std::string, std::vector<float>>>>(
            std::vector<std::pair<std::string, std::vector<float>>>{{"/m/1.jpg", {1, 0}}, {"/m/2.jpg", {1, 0.1f}}});
    };
    EXPECT_EQ(read_moments(file)->size(), 0u);  // no file yet
    auto made = generate_moments(db.get(), vectors, {}, file);
    ASSERT_TRUE(made) << made.error().message;
    ASSERT_EQ(made->size(), 1u);
    // The file holds the very text of the returned answer, so a later read gives the same list as
    // the call that made it.
    EXPECT_EQ(platform::read_file(file).value(), json::to_text(*made));
    EXPECT_EQ(read_moments(file).value(), *made);

    const AllVectors no_store = [] {
        return Result<std::vector<std::pair<std::string, std::vector<float>>>>(fail_text("VecStore 未初始化"));
    };
    EXPECT_EQ(generate_moments(db.get(), no_store, {}, file).error().message, "VecStore 未初始化");
    EXPECT_EQ(read_moments(file).value(), *made);  // a failed run leaves the file as it was
}

// Readers during generations always find a whole list, never part of one.
TEST_F(PlacesDb, ReadsDuringGenerationsSeeWholeLists) {
    const auto file = dir / "moments.json";
    for (int i = 0; i < 40; ++i) {
        // Minutes are padded to two digits to keep the fixed-width time form: photo 5 is taken at
        // 10:05:00.
        photo("/r/" + std::to_string(i) + ".jpg", "datetime, has_embedding",
              "'2024-05-01 10:" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ":00', 1");
    }
    const AllVectors vectors = [] {
        std::vector<std::pair<std::string, std::vector<float>>> out;
        for (int i = 0; i < 40; ++i) out.push_back({"/r/" + std::to_string(i) + ".jpg", {1, static_cast<float>(i % 3)}});
        return Result<decltype(out)>(std::move(out));
    };
    std::atomic<bool> done{false};
    std::atomic<int> reads{0}, torn{0};
    std::thread reader([&] {
        while (!done.load()) {
            auto got = read_moments(file);
            // A list cut short would not parse and would count here. Before the first generation
            // there is no file, which reads as an empty list and so is not counted as torn.
            if (!got) torn.fetch_add(1);
            reads.fetch_add(1);
        }
    });
    for (std::uint64_t n = 1; n <= 30; ++n) {
        MomentParams p;
        p.min_photos = 1;
        // The limit grows with each generation, so the file's content changes in length between
        // writes and a partial overwrite would have something to show.
        p.max_photos = n;
        ASSERT_TRUE(generate_moments(db.get(), vectors, p, file));
    }
    done.store(true);
    reader.join();
    // Without at least one read, a torn count of 0 would prove nothing.
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(torn.load(), 0);
}

TEST(MomentsFile, HandEditedFiles) {
    qm_test::TempDir dir;
    const auto file = dir / "moments.json";
    struct Case {
        std::string text;
        bool ok;
    };
    // An unknown key is ignored, but a missing one, here "scene", makes the whole file unreadable,
    // as do a cut-off list and text after its end.
    const Case cases[] = {
        {R"([{"id":"m_1","title":"t","start":"s","end":"e","photos":["/x"],"cover":"/x","scene":"","extra":1}])", true},
        {R"([{"id":"m_1","title":"t","start":"s","end":"e","photos":[],"cover":"/x"}])", false},
        {R"([)", false},
        {R"([] x)", false},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(platform::write_file_atomic(file, c.text));
        auto got = read_moments(file);
        EXPECT_EQ(got.has_value(), c.ok) << c.text;
        if (!got) {
            EXPECT_TRUE(got.error().message.starts_with("解析 moments.json 失败: ")) << got.error().message;
        }
        // Reading must not remove or rewrite a file it cannot parse, so that the user's edits can
        // still be mended by hand.
        EXPECT_EQ(platform::read_file(file).value(), c.text);  // kept as it was
    }
}

}  // namespace
