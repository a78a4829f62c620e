/*
 * Runs keyword searches against a small library of recognised text and checks which photo paths
 * come back. SetUp stores four photos with their lines before each test; the tests then add more
 * photos, text without a photo, or a broken index. Many checks go through the search helper, while
 * others call search_ocr_paths and search_ocr_line_paths directly to hold both to the same answer.
 * The cases turn on which route a keyword takes: token lookup in the full-text index, or a
 * substring match on the stored lines.
 */
#include "db/ocr_queries.hpp"

#include <algorithm>

#include <gtest/gtest.h>

#include "db/ocr_rows.hpp"
#include "unit/db/db_fixture.hpp"

using namespace qm::db;
using qm::TextLine;

class OcrQueryTest : public DbTest {
protected:
    void SetUp() override {
        DbTest::SetUp();
        const std::vector<PhotoTexts> photos{
            {"/a", {{"发票金额 1280元", 0.9f}, {"Invoice No. ABC123", 0.8f}}},
            {"/b", {{"金额合计", 0.7f}, {"中", 0.6f}}},
            {"/c", {{"100% 完成", 0.5f}, {"a_b", 0.5f}}},
            {"/d", {{"票据 Total", 0.9f}, {"total due", 0.4f}}},
        };
        // Searches list library photos only, so without these photo rows the texts stored below
        // would not be found.
        for (const auto& [path, lines] : photos) add_photo(path);
        ASSERT_TRUE(replace_photo_texts_batch(*db, photos));
    }

    // Sorts the paths, so expectations do not depend on result order. A failed search yields
    // "<error>", which no expected list contains, so it cannot pass for an empty result.
    std::vector<std::string> search(std::string_view keyword, std::int64_t limit = 100) {
        auto found = search_ocr_paths(*db, keyword, limit);
        EXPECT_TRUE(found) << found.error().message;
        if (!found) return {"<error>"};
        std::sort(found->begin(), found->end());
        return *found;
    }
};

TEST_F(OcrQueryTest, KeywordsMeetTheTextAsTokensOrAsASubstring) {
    using V = std::vector<std::string>;
    struct Case {
        const char* keyword;
        V paths;
        const char* why;
    };
    // Ideographs are indexed as overlapping pairs: 发票金额 becomes 发票 票金 金额, so 票金额 asks for 票金 then
    // 金额 and meets /a mid-line. A keyword that yields a token stays with the index: "ice" finds
    // nothing although Invoice contains it, and "0" does not match the whole token 1280.
    const Case cases[] = {
        {"发票", {"/a"}, "one bigram"},
        {"发票金额", {"/a"}, "overlapping bigrams as one phrase"},
        {"金额", {"/a", "/b"}, "a bigram inside two lines"},
        {"票金额", {"/a"}, "the phrase starts mid-line"},
        {"金额发票", {}, "bigrams out of order"},
        {"中", {"/b"}, "a lone ideograph goes to the substring match"},
        {"abc123", {"/a"}, "a word"},
        {"aBc123", {"/a"}, "ASCII case is ignored"},
        {"TOTAL", {"/d"}, "a photo with two matching lines is listed once"},
        {"ice", {}, "no such token; the substring match is not tried"},
        {"0元", {}, "token 0 is not in the index; no fallback either"},
        {" \u3000发票\u3000 ", {"/a"}, "Unicode white space is trimmed, the ideographic space too"},
        {"发票 金", {"/a"}, "an ideograph with no ideograph after it drops out"},
        {"%", {"/a", "/b", "/c", "/d"}, "punctuation only: LIKE, where % is a wildcard"},
        {"_", {"/a", "/b", "/c", "/d"}, "and so is _"},
        {"% 完", {"/c"}, "punctuation kept literally in the pattern"},
        {"   ", {}, "white space only"},
        {"", {}, "empty"},
    };
    for (const Case& c : cases) EXPECT_EQ(search(c.keyword), c.paths) << c.keyword << ": " << c.why;
    // 金额 is in both /a and /b, so a limit of 1 really cuts the list; likewise % matches four
    // photos below.
    EXPECT_EQ(search("金额", 1).size(), 1u) << "the limit holds in the index";
    EXPECT_EQ(search("%", 2).size(), 2u) << "and in the substring match";
    // SQLite reads a negative LIMIT as no limit at all, so a -1 handed straight to the statement
    // would list both photos.
    EXPECT_TRUE(search("金额", -1).empty()) << "a negative limit";
}

// A deletion cut short between the photo rows and their text leaves text without a photo: both
// searches, through the index and by substring, list library photos only, and the limit counts
// only those.
TEST_F(OcrQueryTest, TextOfAPhotoNoLongerInTheLibraryIsNeverFound) {
    // These paths get text but no photo row, and they sort before /a. Were the limit of 1 applied
    // before the check for a photo row, an orphan could take the single place and the result would
    // be empty.
    const std::vector<PhotoTexts> orphans{{"/0-gone", {{"Invoice 中 gone", 0.9f}}}, {"/1-gone", {{"Invoice 中", 0.9f}}}};
    ASSERT_TRUE(replace_photo_texts_batch(*db, orphans));
    struct Case {
        const char* keyword;
        std::vector<std::string> found;
    };
    // Invoice is looked up in the index, while 中 has no pair and takes the substring match, so
    // both routes are covered.
    const Case cases[] = {{"Invoice", {"/a"}}, {"中", {"/b"}}};
    for (const auto& c : cases) {
        for (auto* query : {&search_ocr_paths, &search_ocr_line_paths}) {
            auto found = (*query)(*db, c.keyword, 1);
            ASSERT_TRUE(found) << found.error().message;
            EXPECT_EQ(*found, c.found) << c.keyword;
        }
    }
}

TEST_F(OcrQueryTest, AnUnusableIndexFallsBackToTheSubstringMatch) {
    // The table still exists under its name, but a plain table cannot answer a full-text MATCH.
    exec("DROP TABLE photo_texts_fts; CREATE TABLE photo_texts_fts (path TEXT, content TEXT)");
    EXPECT_EQ(search("发票"), std::vector<std::string>{"/a"});
    EXPECT_EQ(search("ice"), std::vector<std::string>{"/a"}) << "a substring now";
}

TEST_F(OcrQueryTest, APhotosLinesComeBackInStoredOrder) {
    // Neither the texts nor the confidences are in sorted order, so an ordering by either would
    // show. The fractions are exact in binary and compare equal after the round trip.
    ASSERT_TRUE(replace_photo_texts(*db, "/z", std::vector<TextLine>{{"zeta", 0.25f}, {"alpha", 1}, {"mu", 0.5f}}));
    auto lines = get_photo_text_lines(*db, "/z");
    ASSERT_TRUE(lines) << lines.error().message;
    EXPECT_EQ(*lines, (std::vector<TextLine>{{"zeta", 0.25f}, {"alpha", 1}, {"mu", 0.5f}}));
    auto none = get_photo_text_lines(*db, "/no-text");
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    // SQLite keeps a text it cannot convert to a number as text, so the insert succeeds and it is
    // the read that has to refuse the row.
    exec("INSERT INTO photo_texts (path, text, confidence) VALUES ('/bad', 'x', 'high')");
    EXPECT_FALSE(get_photo_text_lines(*db, "/bad")) << "a confidence that is no number";
}

// Recognition drops the spaces between words and the user types them: each word of a query of
// several is looked for on its own, in any order and any line, ASCII letters in any case.
TEST_F(OcrQueryTest, SeveralWordsFindThePhotosHoldingEveryWord) {
    const std::vector<PhotoTexts> more{{"/e", {{"Parking is not allowed here", 0.9f}}},
                                       {"/f", {{"发票金额128元", 0.9f}, {"收款人 张三", 0.8f}}},
                                       {"/g", {{"parking", 0.9f}}}};
    for (const auto& [path, lines] : more) add_photo(path);
    ASSERT_TRUE(replace_photo_texts_batch(*db, more));
    using V = std::vector<std::string>;
    struct Case {
        const char* keyword;
        V paths;
        const char* why;
    };
    // A photo must hold all the words, but not in one line: /b has 金额 in one line and 中 in
    // another. For 发票 金额 total, /a holds the first two and /d the third, so nothing matches.
    const Case cases[] = {
        {"发票 金额", {"/a", "/f"}, "two words run together in the line"},
        {"金额 发票", {"/a", "/f"}, "in any order"},
        {"parking allowed", {"/e"}, "words apart in the line, the first in capitals"},
        {"ALLOWED\u3000parking", {"/e"}, "the ideographic space separates too"},
        {"发票 张三", {"/f"}, "words in two different lines"},
        {"发票 金额 total", {}, "one word missing"},
        {"parking 中", {}, "a lone ideograph the photo lacks"},
        {"金额 中", {"/b"}, "a lone ideograph as one of the words"},
        {"% 完成", {"/c"}, "a word without tokens beside one with"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(search(c.keyword), c.paths) << c.keyword << ": " << c.why;
        // The line test must name the same photos as the search above for every keyword here.
        auto lines = search_ocr_line_paths(*db, c.keyword, 100);
        ASSERT_TRUE(lines) << lines.error().message;
        std::sort(lines->begin(), lines->end());
        EXPECT_EQ(*lines, c.paths) << c.keyword << " (line test): " << c.why;
    }
    EXPECT_EQ(search("发票 金额", 1).size(), 1u) << "the limit holds";
    exec("DROP TABLE photo_texts_fts; CREATE TABLE photo_texts_fts (path TEXT, content TEXT)");
    EXPECT_EQ(search("parking allowed"), V{"/e"}) << "without the index, by the lines alone";
}

// Lines read with low confidence (a lone character in a flower's petals) stay stored and listed
// but no search finds them, whether through the index or the substring match.
TEST_F(OcrQueryTest, LinesUnderTheConfidenceFloorAreNotSearched) {
    const std::vector<PhotoTexts> more{{"/flower", {{"海", 0.14f}, {"noise word", 0.3f}}},
                                       {"/sea", {{"海", 0.5f}}}};
    for (const auto& [path, lines] : more) add_photo(path);
    ASSERT_TRUE(replace_photo_texts_batch(*db, more));
    for (auto* query : {&search_ocr_paths, &search_ocr_line_paths}) {
        // The keywords cover a lone ideograph, one word, and two words in either order, because
        // the confidence floor has to hold on all these paths.
        for (const char* keyword : {"海", "noise", "noise word", "word noise"}) {
            auto found = (*query)(*db, keyword, 100);
            ASSERT_TRUE(found) << found.error().message;
            EXPECT_EQ(std::count(found->begin(), found->end(), "/flower"), 0) << keyword;
        }
    }
    EXPECT_EQ(search("海"), std::vector<std::string>{"/sea"}) << "the floor itself is confident enough";
    // A line stored without a confidence (an older library's) is no line read with a low one.
    add_photo("/older");
    // The confidence is NULL here, and a comparison with NULL is not true in SQL, so a bare "at
    // least the floor" condition would lose this line. No index row is written either; the lone
    // ideograph is found by substring.
    exec("INSERT INTO photo_texts (path, text) VALUES ('/older', '海')");
    EXPECT_EQ(search("海"), (std::vector<std::string>{"/older", "/sea"})) << "no confidence known: still searched";
    EXPECT_EQ(search("total"), std::vector<std::string>{"/d"}) << "the confident line of /d";
    auto kept = get_photo_text_lines(*db, "/flower");
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->size(), 2u) << "the lines stay stored";
    auto all = get_all_ocr_texts(*db);
    ASSERT_TRUE(all);
    EXPECT_FALSE(all->contains("/flower")) << "nor are they evidence for the taggers";
    EXPECT_EQ(all->at("/sea"), std::vector<std::string>{"海"});
}
