/*
 * Checks the colour backfill, the search by colour and the dominant colour of a picture. The
 * fixture fills a library with photo rows and one orphan colour row, and fake_colour takes the
 * place of real decoding, so the batch tests need no image files. Those tests call the backfill in
 * a loop with one shared record of failures, then read the table with SQL to see what was stored.
 * The dominant colour tests use no library: one works on raw pixels, the other on a PNG and the
 * thumbnail made from it.
 */
#include <mutex>

#include <gtest/gtest.h>
#include <vips/vips.h>

#include "common/temp_dir.hpp"
#include "core/sqlite/sql_statement.hpp"
#include "media/thumbnails/blurhash_cache.hpp"
#include "media/thumbnails/thumbnail_task.hpp"
#include "records/json_codec.hpp"
#include "service/browse/color_search.hpp"
#include "unit/db/db_fixture.hpp"

using namespace qm;
using namespace qm::service;

// Five photos and one colour row whose path belongs to no photo. With these rows alone four photos
// can be coloured, but a plain count of photo_colors would end at five.
class ColorSearchTest : public DbTest {
protected:
    void SetUp() override {
        DbTest::SetUp();
        exec(R"(
            INSERT INTO photos (image_id, path) VALUES ('1', '/a.jpg'), ('2', '/b.jpg'), ('3', '/broken.jpg'),
                                                       ('4', '/c.jpg'), ('5', '/d.jpg');
            INSERT INTO photo_colors (path, r, g, b) VALUES ('/gone.jpg', 1, 2, 3);
        )");
    }
    // Red for /a and /c, white for the others; /broken has no thumbnail.
    static Result<Rgb> fake_colour(const std::string& p) {
        if (p == "/broken.jpg") return fail_text("缩略图不可用（原图缺失或无法解码）");
        if (p == "/a.jpg" || p == "/c.jpg") return Rgb{220, 20, 20};
        return Rgb{255, 255, 255};
    }
    // Carried from batch to batch, so a photo that failed once does not hold up the ones after it.
    // GoogleTest builds a new fixture for each test, so failures do not pass between tests.
    FailedColours failed;
};

TEST_F(ColorSearchTest, BackfillLoopEndsWithEveryComputableColourAndNoBlack) {
    std::vector<BatchProgress> steps;
    // Ten rounds are twice the five photos at one a batch. A backfill that never finishes then
    // fails the check of the last step instead of looping for ever.
    for (int i = 0; i < 10; ++i) {
        auto step = backfill_colors_batch(db.get(), 1, failed, &fake_colour);
        ASSERT_TRUE(step) << step.error().message;
        steps.push_back(*step);
        if (step->remaining == 0) break;
    }
    ASSERT_FALSE(steps.empty());
    // One photo of five is done, so 5 - 1 = 4 remain; with the orphan counted it would look like
    // two done.
    EXPECT_EQ(steps.front(), (BatchProgress{1, 5, 4})) << "the orphan row of /gone.jpg is no progress";
    EXPECT_EQ(steps.back().remaining, 0u);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM photo_colors c JOIN photos p USING (path)"), "4")
        << "batch size 1 still gets past the broken photo";
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM photo_colors WHERE path = '/broken.jpg'"), "0") << "never stored as black";
    EXPECT_EQ(json::to_text(steps.front()), R"({"processed":1,"total":5,"remaining":4})");
    auto again = backfill_colors_batch(db.get(), 0, failed, &fake_colour);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->remaining, 0u) << "nothing left to try";

    auto red = search_by_color(db.get(), {255, 0, 0}, std::nullopt);
    ASSERT_TRUE(red) << red.error().message;
    // In plain RGB distance the fake red is sqrt(35*35 + 20*20 + 20*20) = 45 from pure red and
    // white about 361, so both red photos come first. Their own order is left open.
    ASSERT_GE(red->size(), 2u);
    EXPECT_EQ((*red)[0].r, 220);
    EXPECT_EQ((*red)[1].r, 220);
    EXPECT_EQ(search_by_color(db.get(), {0, 0, 0}, 0)->size(), 0u);
    auto white = search_by_color(db.get(), {0, 0, 0}, 10000);
    ASSERT_TRUE(white);
    // Results run from near to far, so white is last: sqrt(3 * 255 * 255) = 441.673, rounded to
    // two decimals.
    EXPECT_EQ(white->back().distance, 441.67);
    EXPECT_EQ(json::to_text(white->back()).substr(0, 5), R"({"pat)");
}

TEST_F(ColorSearchTest, WithoutADatabase) {
    EXPECT_EQ(search_by_color(nullptr, {}, {}).error().message, "DB 未初始化");
    EXPECT_EQ(backfill_colors_batch(nullptr, {}, failed, &fake_colour).error().message, "DB 未初始化");
}

TEST(DominantColour, TriangleWeightsFavourTheCentre) {
    // px holds three bytes a pixel, w * h * 3 in all. For the row of three a flat mean would give
    // 210 / 3 = 70, so the expected 90 proves the weights.
    struct Case { std::vector<std::uint8_t> px; std::uint32_t w, h; Rgb want; const char* why; };
    const Case cases[] = {
        {{10, 20, 30}, 1, 1, {10, 20, 30}, "one pixel is itself"},
        {{0, 0, 0, 200, 100, 50}, 2, 1, {100, 50, 25}, "two pixels weigh the same"},
        // weights 2/3, 1, 2/3: (0 + 210 + 0) / (7/3) = 90
        {{0, 0, 0, 210, 210, 210, 0, 0, 0}, 3, 1, {90, 90, 90}, "the middle of three counts most"},
    };
    for (const auto& c : cases) {
        auto got = dominant_color(c.px, c.w, c.h);
        ASSERT_TRUE(got) << c.why << ": " << got.error().message;
        EXPECT_EQ(*got, c.want) << c.why;
    }
}

// A white drawing on a clear ground: its thumbnail shows the clear part over the grey
// checkerboard, but its colour is what it always was, near white, not the board's grey.
TEST(DominantColour, ATransparentPictureIsNotTheBoardsGrey) {
    qm_test::TempDir dir;
    constexpr int w = 300, h = 200;
    std::vector<std::uint8_t> px(std::size_t{w} * h * 4, 255);
    for (std::size_t i = 0; i < std::size_t{w} * h; ++i) px[i * 4 + 3] = (i % w) < 100 ? 255 : 0;
    const auto photo = (dir / "logo.png").string(), thumb = (dir / "logo.thumb.jpg").string();
    // vips does not copy this memory, so px has to outlive the image.
    VipsImage* im = vips_image_new_from_memory(px.data(), px.size(), w, h, 4, VIPS_FORMAT_UCHAR);
    ASSERT_NE(im, nullptr);
    const int saved = vips_pngsave(im, photo.c_str(), nullptr);
    // Released before saved is checked, because a failing ASSERT leaves the test at once and would
    // leak the image.
    g_object_unref(im);
    ASSERT_EQ(saved, 0) << vips_error_buffer();
    media::BlurhashCache cache(std::filesystem::path(), 4);
    auto made = media::run_thumbnail_task(photo, thumb, true, std::nullopt, cache);
    ASSERT_TRUE(made) << made.error().message;

    // The JPEG thumbnail has no alpha left, so by itself it cannot tell board from drawing; the
    // photo is passed along with it.
    auto colour = dominant_color_of_files(photo, thumb);
    ASSERT_TRUE(colour) << colour.error().message;
    for (int c : {colour->r, colour->g, colour->b}) EXPECT_GE(c, 250) << "the board's squares are 245 and 214";
}

TEST_F(ColorSearchTest, PhotosOfAnAwayFolderAreReadPastWithoutATry) {
    exec(R"(
        INSERT INTO photos (image_id, path) VALUES ('6', '/away/1.jpg'), ('7', '/away/deep/2.jpg'),
                                                   ('8', '/awayx/3.jpg'), ('9', '/away-b/4.jpg');
    )");
    // The backfill asks for colours from several threads at once.
    std::mutex tried_mutex;
    std::vector<std::string> tried;
    const ColourOf colour_of = [&](const std::string& p) {
        {
            std::lock_guard lock(tried_mutex);
            tried.push_back(p);
        }
        return fake_colour(p);
    };
    // The closing slash separates the folders: /away/deep/2.jpg begins with /away/, while
    // /awayx/3.jpg and /away-b/4.jpg do not.
    const AwayFolders away = [] { return std::vector<std::string>{"/away/"}; };
    for (int i = 0; i < 20; ++i) {
        auto step = backfill_colors_batch(db.get(), 2, failed, colour_of, away);
        ASSERT_TRUE(step) << step.error().message;
        if (step->remaining == 0) break;
    }
    for (const auto& p : tried) EXPECT_FALSE(p.starts_with("/away/")) << "tried " << p;
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM photo_colors WHERE path LIKE '/away/%'"), "0");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM photo_colors WHERE path IN ('/awayx/3.jpg', '/away-b/4.jpg')"), "2")
        << "folders whose names only begin like the away one are theirs";
    EXPECT_EQ(failed.size(), 1u) << "only the broken photo failed: the away ones are looked at again later";
}

// In the application's library a batch answers from the counts it kept while no photo changed and
// the colour rows are as many; a colour row gone or a photo added is a batch's work again.
// The application's library is the process's one, opened by whichever test came first and left
// as that test left it: the case starts by emptying the tables it counts.
TEST_F(ColorSearchTest, TheKeptProgressOfTheApplicationsLibraryGivesWayToEveryChange) {
    ASSERT_TRUE(db::init_read_db(dir.path / "shared.sqlite"));
    db::LibraryDatabase* shared = db::read_db();
    ASSERT_NE(shared, nullptr);
    // The connection is held for the lambda's run only, so no lock is kept while a batch works. A
    // failing ASSERT here ends the lambda, not the test.
    const auto run = [&](const char* sql) {
        auto conn = shared->lock_connection();
        ASSERT_TRUE(conn);
        ASSERT_TRUE(core::exec_batch(*conn, sql)) << sql;
    };
    run("DELETE FROM photos; DELETE FROM photo_colors;");
    const auto coloured = [&]() -> std::int64_t {
        auto conn = shared->lock_connection();
        auto count = core::Statement::prepare(*conn, "SELECT count(*) FROM photo_colors c JOIN photos p USING (path)");
        if (!count || !count->step().value_or(false)) return -1;
        return count->column_int(0).value_or(-1);
    };
    run("INSERT INTO photos (image_id, path) VALUES ('1', '/a.jpg'), ('2', '/b.jpg')");
    const auto batch = [&] { return backfill_colors_batch(shared, 10, failed, &fake_colour); };
    // The first number is how many photos of the library are done, not how many this call
    // coloured: the unchanged case below expects the same {2, 2, 0}.
    ASSERT_EQ(batch().value(), (BatchProgress{2, 2, 0}));
    struct Case {
        const char* sql;
        BatchProgress answer;  // of the batch after it, and of the one after that
        std::int64_t coloured;
        const char* why;
    };
    // The cases build on each other, so their order matters. In the last one the orphan brings
    // photo_colors to four rows with three photos coloured; the new row count forces a recount,
    // which must still give {3, 3, 0}.
    const Case cases[] = {
        {nullptr, {2, 2, 0}, 2, "unchanged: whole"},
        {"DELETE FROM photo_colors WHERE path = '/a.jpg'", {2, 2, 0}, 2, "a colour row gone is made again"},
        {"INSERT INTO photos (image_id, path) VALUES ('3', '/c.jpg')", {3, 3, 0}, 3, "a photo added is coloured"},
        {"INSERT INTO photo_colors (path, r, g, b) VALUES ('/gone.jpg', 1, 2, 3)", {3, 3, 0}, 3,
         "an orphan row is no photo's colour"},
    };
    for (const Case& c : cases) {
        if (c.sql) run(c.sql);
        EXPECT_EQ(batch().value(), c.answer) << c.why;
        EXPECT_EQ(coloured(), c.coloured) << c.why;
        EXPECT_EQ(batch().value(), c.answer) << c.why << " (again)";
    }
}
