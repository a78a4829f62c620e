// The recognised-text commands over a real library database; recognition itself is a stub.
#include "service/ocr/ocr_search.hpp"

#include <gtest/gtest.h>

#include "db/ocr_rows.hpp"
#include "ocr/ocr_engine.hpp"
#include "unit/db/db_fixture.hpp"
#include "unit/service/ocr/fake_text_recogniser.hpp"

using namespace qm;

namespace {

// The directory comes from QM_BINARY_DIR when that is set and from the working directory
// otherwise, so a run by hand without the variable must start where resources/models can be found.
std::filesystem::path real_models() {
    const char* bin = std::getenv("QM_BINARY_DIR");
    return std::filesystem::path(bin ? bin : ".") / "resources" / "models";
}

// Search tests write their lines straight to the database through store() and need no recognition;
// the on-demand tests give the recogniser its answer through reads_with().
class OcrSearchTest : public DbTest {
protected:
    qm_test::FakeTextRecogniserInPlace recogniser;

    void store(const std::string& path, std::vector<TextLine> lines) {
        // ASSERT_TRUE leaves store() alone, not the test that called it, so after a failed write
        // the test goes on and its later expectations fail as well.
        ASSERT_TRUE(db::replace_photo_texts(*db, path, lines));
    }
    // Flattens each hit to "path|matched line" in the order the search gives them, so an expected
    // vector pins the order of hits and the line shown as well as the photos. A failed search is
    // recorded as a test failure and gives an empty vector, so a case that expects no hits cannot
    // pass on an error.
    std::vector<std::string> hit_paths(std::string_view keyword) {
        auto hits = service::search_by_text(db.get(), keyword);
        EXPECT_TRUE(hits) << hits.error().message;
        std::vector<std::string> out;
        if (hits) {
            for (const auto& h : *hits) out.push_back(h.path + "|" + h.matchedText);
        }
        return out;
    }
};

}  // namespace

TEST_F(OcrSearchTest, SearchFindsWholeTokensAndFallsBackForLoneIdeographs) {
    add_photo("/lib/receipt.jpg");
    add_photo("/lib/sign.jpg");
    store("/lib/receipt.jpg", {{"扫描收据", 0.99f}, {"Total 128.50", 0.9f}, {"Hello World", 0.95f}});
    store("/lib/sign.jpg", {{"HELLO", 0.8f}});
    struct Case {
        const char* keyword;
        std::vector<std::string> hits;
        const char* why;
    };
    const Case cases[] = {
        {"World", {"/lib/receipt.jpg|Hello World"}, "a whole token"},
        {"  World\u3000", {"/lib/receipt.jpg|Hello World"}, "trimmed, ideographic space too"},
        {"hel", {}, "the index matches whole words only"},
        {"hello", {"/lib/receipt.jpg|Hello World", "/lib/sign.jpg|HELLO"}, "ASCII letters in any case"},
        {"world", {"/lib/receipt.jpg|Hello World"}, "one lower-case word of a receipt"},
        {"total", {"/lib/receipt.jpg|Total 128.50"}, "and another"},
        {"HELLO", {"/lib/receipt.jpg|Hello World", "/lib/sign.jpg|HELLO"}, "capitals find lower case too"},
        {"扫", {"/lib/receipt.jpg|扫描收据"}, "a lone ideograph takes the substring fallback"},
        {"收据", {"/lib/receipt.jpg|扫描收据"}, "an ideograph pair is a token"},
        {"World Total", {"/lib/receipt.jpg|Hello World"}, "two words from two lines: a line with one of them"},
    };
    // Vectors compare in order: "hello" must give the receipt before the sign. For "World Total"
    // no line holds both words, yet the photo is a hit because its lines together do.
    for (const auto& c : cases) EXPECT_EQ(hit_paths(c.keyword), c.hits) << c.why;
    auto hits = service::search_by_text(db.get(), "World");
    ASSERT_TRUE(hits);
    // The confidence belongs to the line that matched: 0.95 from "Hello World", not 0.99 from the
    // first line of the photo.
    EXPECT_FLOAT_EQ(hits->front().confidence, 0.95f);
}

// Recognition drops the spaces between words and users type them: every word must stand in the
// photo's confident text, in any order, ASCII letters in any case; the hit shows the line that
// holds them all when one does.
TEST_F(OcrSearchTest, SeveralWordsFindThePhotoHoldingEachOfThem) {
    add_photo("/lib/receipt.jpg");
    add_photo("/lib/sign.jpg");
    add_photo("/lib/flower.jpg");
    store("/lib/receipt.jpg", {{"收款单位", 0.9f}, {"发票金额128元", 0.9f}, {"发票代码", 0.9f}});
    store("/lib/sign.jpg", {{"Parking is not allowed here", 0.9f}});
    // "金额" at 0.14 is too uncertain to count, so this photo holds just "发票" for the search. It
    // must stay out of the answers for "发票 金额" and "金额 发票", although both words are stored for it.
    store("/lib/flower.jpg", {{"金额", 0.14f}, {"发票", 0.9f}});
    struct Case {
        const char* keyword;
        std::vector<std::string> hits;
        const char* why;
    };
    const Case cases[] = {
        {"发票 金额", {"/lib/receipt.jpg|发票金额128元"}, "the line holding both, not the first with one"},
        {"金额 发票", {"/lib/receipt.jpg|发票金额128元"}, "any order"},
        {"parking allowed", {"/lib/sign.jpg|Parking is not allowed here"}, "apart in the line, in capitals"},
        {"收款 代码", {"/lib/receipt.jpg|发票代码"}, "in two lines: a line with one of them"},
        {"parking 发票", {}, "no photo holds both"},
        {"发票金额", {"/lib/receipt.jpg|发票金额128元"}, "one word behaves as before"},
        {"parking", {"/lib/sign.jpg|Parking is not allowed here"}, "one word in any letter case, as several"},
    };
    for (const auto& c : cases) EXPECT_EQ(hit_paths(c.keyword), c.hits) << c.keyword << ": " << c.why;
}

// A line read with low confidence stays listed but never makes a hit (a lone "海" in a flower).
TEST_F(OcrSearchTest, LinesUnderTheConfidenceFloorMakeNoHit) {
    add_photo("/lib/flower.jpg");
    add_photo("/lib/sea.jpg");
    // The values bracket the floor: 0.49 makes no hit and 0.62 in the other photo does. The three
    // searches below reach it by different ways: a lone ideograph, one whole word and two words.
    store("/lib/flower.jpg", {{"海", 0.14f}, {"Sea view", 0.49f}});
    store("/lib/sea.jpg", {{"海", 0.62f}});
    EXPECT_EQ(hit_paths("海"), std::vector<std::string>{"/lib/sea.jpg|海"});
    EXPECT_TRUE(hit_paths("Sea").empty());
    EXPECT_TRUE(hit_paths("sea view").empty());
    EXPECT_EQ(service::get_photo_texts(db.get(), "/lib/flower.jpg")->size(), 2u) << "the lines are still shown";
}

TEST_F(OcrSearchTest, ThePhotosHoldingTheTextAreFoundBehindManyNearMisses) {
    // More photos than one answer holds meet the keyword loosely (the index reads "hello-world"
    // as two words in a row, the fallback's LIKE reads '_' as any character), and come first; a
    // few hold it as typed.
    std::vector<db::PhotoTexts> photos;
    // 520 near misses exceed the 500 hits one answer may hold. If the limit were applied before
    // the exact check of the text, they would fill the answer and the two photos added after them
    // would be lost.
    for (int i = 0; i < 520; ++i) photos.push_back({"/lib/near" + std::to_string(i), {{"hello world ab", 0.9f}}});
    photos.push_back({"/lib/sign.jpg", {{"HELLO-WORLD", 0.8f}}});
    photos.push_back({"/lib/zfile.jpg", {{"a_b", 0.7f}}});
    for (const auto& [path, lines] : photos) add_photo(path);
    ASSERT_TRUE(db::replace_photo_texts_batch(*db, photos));
    struct Case {
        const char* keyword;
        std::vector<std::string> hits;
        const char* why;
    };
    const Case cases[] = {
        {"hello-world", {"/lib/sign.jpg|HELLO-WORLD"}, "the index's words, joined as only one photo holds them"},
        {"_", {"/lib/zfile.jpg|a_b"}, "punctuation alone: the line that holds it, not any line"},
    };
    for (const auto& c : cases) EXPECT_EQ(hit_paths(c.keyword), c.hits) << c.why;
    // 521 photos hold "hello": the 520 near ones and the sign, whose capitals count too. The
    // answer is cut to 500.
    EXPECT_EQ(hit_paths("hello").size(), 500u) << "at most 500 hits";
    // Beyond SQLite's longest LIKE pattern (50,000 bytes), and without a word for the index.
    EXPECT_EQ(hit_paths(std::string(50'001, '_')), std::vector<std::string>{}) << "a very long keyword is no error";
}

TEST_F(OcrSearchTest, ListingRoundsAndClearingCountsPhotos) {
    // The two values lie on either side of a rounding step: 0.875 is listed as 0.88 and 0.8749 as
    // 0.87.
    store("/lib/a.jpg", {{"one", 0.875f}, {"two", 0.8749f}});
    auto lines = service::get_photo_texts(db.get(), "/lib/a.jpg");
    ASSERT_TRUE(lines);
    ASSERT_EQ(lines->size(), 2u);
    EXPECT_FLOAT_EQ((*lines)[0].confidence, 0.88f);
    EXPECT_FLOAT_EQ((*lines)[1].confidence, 0.87f);
    // Rounding happens on the way out, and the table keeps the value as read. The comparison takes
    // the first five characters, so further digits in the database's text form do not matter.
    EXPECT_EQ(scalar("SELECT confidence FROM photo_texts WHERE text = 'one'").substr(0, 5), "0.875");
    EXPECT_TRUE(service::get_photo_texts(db.get(), "/lib/none.jpg")->empty());
    // The count is of photos, not lines: two lines of one photo give 1, and a second clearing
    // finds none and gives 0.
    EXPECT_EQ(*service::clear_ocr_data(db.get()), 1);
    EXPECT_EQ(*service::clear_ocr_data(db.get()), 0);
    EXPECT_TRUE(hit_paths("one").empty());
}

TEST_F(OcrSearchTest, BeforeTheDatabaseOpensEveryCommandSaysSo) {
    // A keyword that is blank after trimming, ideographic space included, is answered with an
    // empty list before the database is looked at, so a null database is no error here.
    EXPECT_TRUE(service::search_by_text(nullptr, " \u3000 ")->empty());
    EXPECT_EQ(service::search_by_text(nullptr, "x").error().message, "DB 未初始化");
    EXPECT_EQ(service::get_photo_texts(nullptr, "/a").error().message, "DB 未初始化");
    EXPECT_EQ(service::clear_ocr_data(nullptr).error().message, "DB 未初始化");
    EXPECT_EQ(service::extract_ocr_on_demand(nullptr, "/a", {}).error().message, "DB 未初始化");
}

TEST_F(OcrSearchTest, OnDemandChecksTheScopeFirstAndStoresLibraryPhotosOnly) {
    add_photo("/lib/photo.jpg");
    // The stub below counts its calls here by reference, and the fixture's recogniser outlives
    // this body, so nothing may start a recognition after the test returns.
    int recognitions = 0;
    service::OnDemandDeps deps;
    deps.check_scope = [](std::string_view p) -> Result<void> {
        // rfind with position 0 tests for a prefix. Both folders pass the scope, but a photo row
        // exists just for /lib/photo.jpg, which keeps "in scope" and "in the library" apart.
        if (p.rfind("/lib/", 0) == 0 || p.rfind("/other/", 0) == 0) return {};
        return fail("path outside the asset scope: {}", p);
    };
    // Models are needed even with a stub: as the last test shows, an empty model directory gives
    // an empty answer without recognition.
    deps.model_dir = real_models;
    recogniser.reads_with([&](const std::string& p, std::chrono::milliseconds) -> Result<std::vector<TextLine>> {
        ++recognitions;
        if (p == "/lib/broken.jpg") return fail("解码图片失败: bad");
        return std::vector<TextLine>{{"Hello World", 0.875f}};
    });
    auto outside = service::extract_ocr_on_demand(db.get(), "/etc/passwd", deps);
    ASSERT_FALSE(outside);
    EXPECT_EQ(outside.error().message, "path outside the asset scope: /etc/passwd");
    // No recognition ran, so the scope check comes before the costly work.
    EXPECT_EQ(recognitions, 0);

    auto read = service::extract_ocr_on_demand(db.get(), "/lib/photo.jpg", deps);
    ASSERT_TRUE(read) << read.error().message;
    // A fresh reading is rounded like a listed one: the stub's 0.875 comes back as 0.88.
    EXPECT_EQ(*read, (std::vector<TextLine>{{"Hello World", 0.88f}}));
    EXPECT_EQ(scalar("SELECT count(*) FROM photo_texts WHERE path = '/lib/photo.jpg'"), "1");
    EXPECT_TRUE(service::extract_ocr_on_demand(db.get(), "/lib/photo.jpg", deps));
    EXPECT_EQ(recognitions, 1);  // the second answer came from the store

    // A path in scope but without a photo row is still read and answered; its lines are just not
    // stored.
    EXPECT_TRUE(service::extract_ocr_on_demand(db.get(), "/other/not-in-library.jpg", deps));
    EXPECT_EQ(scalar("SELECT count(*) FROM photo_texts WHERE path = '/other/not-in-library.jpg'"), "0");

    auto broken = service::extract_ocr_on_demand(db.get(), "/lib/broken.jpg", deps);
    ASSERT_FALSE(broken);
    // The recogniser's own message is kept behind a prefix that names the failed step.
    EXPECT_EQ(broken.error().message, "OCR 提取失败: 解码图片失败: bad");
}

TEST_F(OcrSearchTest, OnDemandWithoutModelsAnswersEmpty) {
    // As at the start of a process without models; an earlier case of the binary may have found
    // the real ones, and the cases after this one get that back.
    const bool was_ready = ocr::ocr_ready().exchange(false);
    // The destructor puts the flag back even when an ASSERT below returns early, which a plain
    // store() at the end of the test would miss.
    struct Restore {
        bool ready;
        ~Restore() { ocr::ocr_ready().store(ready); }
    } restore{was_ready};
    DbTempDir empty_models;
    service::OnDemandDeps deps;
    deps.model_dir = [&] { return empty_models.path; };
    recogniser.reads_with([](const std::string&, std::chrono::milliseconds) -> Result<std::vector<TextLine>> {
        // If recognition were reached, this failure would come back as an error, so the successful
        // empty answer below shows that the stub was not called.
        return fail("must not run");
    });
    auto r = service::extract_ocr_on_demand(db.get(), "/lib/photo.jpg", deps);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_TRUE(r->empty());
    // A call that finds no models must leave the flag false.
    EXPECT_FALSE(ocr::ocr_ready().load());
}
