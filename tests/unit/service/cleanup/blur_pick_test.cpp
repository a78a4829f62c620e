// The blur score scan over a real library database (row-id pages past thumb-less photos, the
// progress it reports), the blurry list with its measured sizes stored, and the smart pick's
// scores and reasons.
#include <algorithm>
#include <fstream>

#include <gtest/gtest.h>

#include "common/noisy_picture.hpp"
#include "common/sharpness_set.hpp"
#include "common/temp_dir.hpp"
#include "db/photo_library.hpp"
#include "db/photo_writes.hpp"
#include "media/decode/jpeg_encoder.hpp"
#include "media/thumbnails/thumbnail_cache.hpp"
#include "service/cleanup/blur_scan.hpp"
#include "service/cleanup/smart_pick.hpp"

namespace bp {

using namespace qm::service;
using qm::BlurScanProgress;

// A library database in its own folder. Members are destroyed in reverse order, so photos and the
// database go before the folder that holds them. The first callback of photos keeps this, so a
// Library has to stay where it was built.
struct Library {
    qm_test::TempDir dir{"qm-blur"};
    std::unique_ptr<qm::db::LibraryDatabase> db = std::move(*qm::db::LibraryDatabase::open(dir / "photo_db.sqlite"));
    qm::db::PhotoLibrary photos{[this] { return db.get(); }, [] { return std::shared_ptr<qm::db::VecStore>(); }};

    // Adds rows only and creates no files; a test that needs a file writes it to the returned
    // path. The path at position i belongs to row i.
    std::vector<std::string> index(std::size_t n) {
        std::vector<qm::db::PhotoRecord> rows;
        std::vector<std::string> paths;
        for (std::size_t i = 0; i < n; ++i) {
            qm::db::PhotoRecord r;
            r.file.path = (dir / ("p" + std::to_string(i) + ".jpg")).string();
            r.file.image_id = r.file.path;
            paths.push_back(r.file.path);
            rows.push_back(std::move(r));
        }
        EXPECT_TRUE(photos.add_light_rows(rows));
        return paths;
    }
};

TEST(BlurScan, PagesPastThumblessPhotosAndNeverCountsPastTotal) {
    Library lib;
    const auto paths = lib.index(600);
    // The first 520 photos have no thumbnail yet: a scan that fetched from the front again
    // would stop after its first batch.
    std::unordered_map<std::string, std::size_t> index_of;
    // Filled before the scan starts; the two scan threads then only look things up in it, which
    // needs no lock.
    for (std::size_t i = 0; i < paths.size(); ++i) index_of[paths[i]] = i;
    const BlurScoreOf score = [&](const std::string& p) -> std::optional<double> {
        const auto i = index_of.at(p);
        if (i < 520) return std::nullopt;
        return static_cast<double>(i - 520);
    };
    std::vector<BlurScanProgress> sent;
    const auto scored = scan_blur_scores(lib.db.get(), score, [&](const BlurScanProgress& p) { sent.push_back(p); },
                                         {.threads = 2, .pace = false});
    ASSERT_TRUE(scored) << scored.error().message;
    EXPECT_EQ(*scored, 600U);
    // The steps show batches of 512. The first meets photos 0 to 511, none with a score, and still
    // moves on; the second takes the other 88, of which 8 have no score and 80 do. Progress and
    // the returned 600 therefore count photos visited, not scores stored.
    EXPECT_EQ(sent, (std::vector<BlurScanProgress>{{0, 600, false}, {512, 600, false}, {600, 600, false},
                                                   {600, 600, true}}));
    // 600 visited less 80 scored leaves 520, so a photo without a score stays open for a later
    // scan.
    EXPECT_EQ(*blur_scan_remaining(lib.db.get()), 520);
    // The next scan meets only the thumb-less ones and ends with them unscored.
    sent.clear();
    ASSERT_TRUE(scan_blur_scores(lib.db.get(), score, {}, {.threads = 1, .pace = false}));
    EXPECT_EQ(*blur_scan_remaining(lib.db.get()), 520);

    EXPECT_EQ(scan_blur_scores(nullptr, score, {}).error().message, "relational_db 未初始化");
    EXPECT_EQ(blur_scan_remaining(nullptr).error().message, "relational_db 未初始化");
}

// The scan scores the photo itself by the thumbnail road, so neither a missing nor a stale
// thumbnail file keeps a photo unscored or scores an older picture.
TEST(BlurScan, ScoresThePhotoWhateverItsThumbnailFile) {
    qm_test::TempDir dir("qm-blur-thumb");
    const auto jpeg = qm::media::encode_jpeg(qm_test::noisy_picture(320, 240, 7, 20), 90);
    const auto other = qm::media::encode_jpeg(qm_test::noisy_picture(320, 240, 8, 2), 90);
    ASSERT_TRUE(jpeg && other);
    const auto score = thumbnail_blur_score();
    const auto photo = (dir / "saved.jpg").string();
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the score is taken.
    std::ofstream(photo, std::ios::binary) << *jpeg;
    const auto fresh = score(photo);
    ASSERT_TRUE(fresh);
    // The path comes from the application's own thumbnail layout, so the wrong picture lies just
    // where a reader of thumbnails would look for it.
    const auto thumb = qm::media::thumbnail_layout().thumbnail_path_for(photo);
    std::ofstream(thumb, std::ios::binary) << *other;  // a thumbnail of another picture
    EXPECT_EQ(score(photo), fresh) << "the file beside it changes nothing";
    std::filesystem::remove(thumb);
    std::ofstream(dir / "broken.jpg", std::ios::binary) << std::string(60'000, 'x');
    EXPECT_FALSE(score((dir / "broken.jpg").string())) << "an unreadable photo stays unscored";
}

// The clean-up at its default threshold of 60 proposes the blurred copies and never a sharp
// photo: the scan measures each photo file as the thumbnail job would.
TEST(BlurryPhotos, TheDefaultThresholdListsTheBlurredCopiesAndNoSharpPhoto) {
    Library lib;
    std::vector<qm::db::PhotoRecord> rows;
    std::vector<std::string> blurred;
    // Each set gives a sharp file and a blurred one, both encoded at quality 90, so the blur and
    // not the compression sets them apart.
    for (const auto& set : qm_test::sharpness_set()) {
        for (const bool blur : {false, true}) {
            qm::db::PhotoRecord r;
            r.file.path = (lib.dir / (set.name + (blur ? "-blurred.jpg" : ".jpg"))).string();
            r.file.image_id = r.file.path;
            const auto jpeg = qm::media::encode_jpeg(blur ? set.blurred : set.sharp, 90);
            ASSERT_TRUE(jpeg);
            std::ofstream(r.file.path, std::ios::binary) << *jpeg;
            if (blur) blurred.push_back(r.file.path);
            rows.push_back(std::move(r));
        }
    }
    ASSERT_TRUE(lib.photos.add_light_rows(rows));
    ASSERT_TRUE(scan_blur_scores(lib.db.get(), thumbnail_blur_score(), {}, {.threads = 2, .pace = false}));
    // Zero left means every file got a score. Without this check an unscored blurred copy would
    // look like a fault of the list.
    EXPECT_EQ(*blur_scan_remaining(lib.db.get()), 0);
    auto listed = get_blurry_photos(lib.db.get(), 60, 2000);
    ASSERT_TRUE(listed) << listed.error().message;
    std::vector<std::string> paths;
    for (const auto& p : listed->photos) paths.push_back(p.path);
    // The list comes in order of score and blurred in order of creation, so both are sorted to
    // compare them as sets. Equality rules out a sharp photo in the list as well as a missing
    // blurred copy.
    std::ranges::sort(paths);
    std::ranges::sort(blurred);
    EXPECT_EQ(paths, blurred);
}

TEST(BlurryPhotos, ListsBelowTheThresholdBlurriestFirstAndStoresMeasuredSizes) {
    Library lib;
    const auto paths = lib.index(4);
    std::ofstream(paths[0], std::ios::binary) << std::string(700, 'a');
    std::ofstream(paths[1], std::ios::binary) << std::string(300, 'b');
    // paths[2] has no file; paths[3] is sharp.
    const std::vector<std::pair<std::string, double>> scores{{paths[0], 5}, {paths[1], 0}, {paths[2], 9.5},
                                                              {paths[3], 80}};
    ASSERT_TRUE(qm::db::update_blur_scores_batch(*lib.db, scores));
    auto r = get_blurry_photos(lib.db.get(), 10, 2000);
    ASSERT_TRUE(r) << r.error().message;
    // Of the scores 5, 0, 9.5 and 80 three are below 10, and from the blurriest up they belong to
    // paths[1], paths[0] and paths[2]. A score of 0 is a real score and is listed. The missing
    // file counts 0 bytes, so the total is 300 + 700 + 0 = 1000.
    ASSERT_EQ(r->total, 3U);
    EXPECT_EQ(r->photos[0].path, paths[1]);
    EXPECT_EQ(r->photos[0].fileSize, 300U);
    EXPECT_EQ(r->photos[1].fileSize, 700U);
    EXPECT_EQ(r->photos[2].fileSize, 0U);
    EXPECT_EQ(r->totalSaveableBytes, 1000U);
    // The measured sizes were stored: they hold once the files are gone.
    std::filesystem::remove(paths[0]);
    r = get_blurry_photos(lib.db.get(), 10, std::nullopt);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->photos[1].fileSize, 700U);
    EXPECT_EQ(get_blurry_photos(lib.db.get(), 0, std::nullopt)->total, 0U);  // strict: 0 is not below 0
    EXPECT_EQ(get_blurry_photos(nullptr, 10, std::nullopt).error().message, "relational_db 未初始化");

    // Neither path has a file. A size of 0 in the row means not yet known, so paths[2] is measured
    // and reported for storing, even with the result 0. The 42 of paths[3] is taken from the row
    // as it is, and the total is 0 + 42.
    const auto tally = blur_size_tally({{paths[2], 1, 1, 1, "", 0}, {paths[3], 1, 1, 1, "", 42}});
    EXPECT_EQ(tally.measured, (std::vector<std::pair<std::string, std::int64_t>>{{paths[2], 0}}));
    EXPECT_EQ(tally.total, 42U);
}

qm::db::SmartPickRow row(std::string path, double blur, int w, int h, int rating) {
    return {std::move(path), blur, w, h, rating, ""};
}

TEST(SmartPick, ScoresReasonsAndTies) {
    struct Case {
        std::vector<qm::db::SmartPickRow> rows;
        std::vector<std::string> order;
        std::vector<std::string> reasons;
    };
    // In the first case c is sharper than a, but its 50 x 50 pixels put it last. In the second,
    // five stars do not make up for a blur score of 10 against 200. In the third neither photo has
    // a score, -1, so resolution decides. In the fourth all is equal: the input order stands, and
    // b is told it ties with the best.
    const Case cases[] = {
        {{row("a", 10, 100, 100, 0), row("b", 200, 100, 100, 0), row("c", 100, 50, 50, 0)},
         {"b", "a", "c"},
         {"画面最清晰", "画面较模糊", "分辨率较低"}},
        {{row("a", 10, 100, 100, 5), row("b", 200, 100, 100, 0)}, {"b", "a"}, {"画面最清晰", "画面较模糊"}},
        {{row("a", -1, 100, 100, 0), row("b", -1, 200, 200, 0)}, {"b", "a"}, {"分辨率最高", "分辨率较低"}},
        {{row("a", 50, 100, 100, 4), row("b", 50, 100, 100, 4)}, {"a", "b"}, {"清晰度高且已标记优质", "与最佳并列"}},
    };
    for (const auto& c : cases) {
        const auto items = rank_smart_pick(c.rows);
        ASSERT_EQ(items.size(), c.order.size());
        for (std::size_t k = 0; k < items.size(); ++k) {
            EXPECT_EQ(items[k].path, c.order[k]);
            EXPECT_EQ(items[k].reason, c.reasons[k]) << c.order[k];
            // A tie still has one best photo, the first in the order.
            EXPECT_EQ(items[k].isBest, k == 0);
        }
    }
    // Unscored photos take the median's clarity; scores are rounded to one decimal.
    const auto mixed = rank_smart_pick(std::vector{row("a", 0, 10, 10, 0), row("b", 100, 10, 10, 0),
                                                   row("c", -1, 10, 10, 0), row("d", 30, 10, 10, 0)});
    // The known scores are 0, 30 and 100, with median 30, so c is treated as 30. Against the best
    // score of 100 that is a clarity of 0.3, the same as d, so the second place has 0.3 whichever
    // of the two holds it.
    EXPECT_EQ(mixed[0].path, "b");
    EXPECT_DOUBLE_EQ(mixed[1].clarity, 0.3);
    EXPECT_DOUBLE_EQ(mixed[1].score, 45.0);
    const auto one = rank_smart_pick(std::vector{row("only", -1, 1, 1, 2)});
    EXPECT_EQ(one[0].reason, "唯一候选");
    EXPECT_DOUBLE_EQ(one[0].score, 100);
    // An even count takes the mean of the middle two: sorted 1, 2, 3, 10 gives (2 + 3) / 2 = 2.5.
    // An empty list has no median.
    EXPECT_EQ(median_f64({3, 1, 2, 10}), 2.5);
    EXPECT_FALSE(median_f64({}));

    // With no paths the answer is an empty list even without a database; the null database becomes
    // an error once there is a path to look up.
    EXPECT_TRUE(smart_pick(nullptr, {})->empty());
    EXPECT_EQ(smart_pick(nullptr, {"x"}).error().message, "DB 未初始化");
    Library lib;
    const auto paths = lib.index(2);
    EXPECT_EQ(smart_pick(lib.db.get(), {"/nowhere.jpg"}).error().message, "输入的照片均不在索引中");
    // The path given twice is ranked once, so three inputs give two items.
    const auto twice = smart_pick(lib.db.get(), {paths[0], paths[0], paths[1]});
    ASSERT_TRUE(twice);
    EXPECT_EQ(twice->size(), 2U);
}

}  // namespace bp
