/*
 * Checks search_suggestions, which joins three sources in a fixed order: past searches, then tags,
 * then lines of recognised text. The fixture fills the tables before each test, with search counts
 * from 5 down to 1 that settle the order of the history, and suggest() renders each entry as one
 * string for comparison. A failure in the history step fails the whole call, while a failure in
 * the text step only leaves that part out.
 */
#include "db/search_suggestions.hpp"

#include <gtest/gtest.h>

#include "db/ocr_rows.hpp"
#include "unit/db/browse_fixture.hpp"

using namespace qm::db;

namespace {

constexpr std::int64_t kNow = 1'750'000'000'000;  // a fixed "now"

}  // namespace

class Suggestions : public BrowseTest {
protected:
    void SetUp() override {
        BrowseTest::SetUp();
        searches("edge", 5, kNow - kSuggestionHistoryMs);  // the window's first moment
        // One millisecond before the window's first moment. With 6 searches it would head the list
        // if the bound let it in.
        searches("old", 6, kNow - kSuggestionHistoryMs - 1);
        searches("crab", 4, kNow - 10);
        searches("sunset", 3, kNow - 10);
        searches("Sunrise", 2, kNow - 10);
        searches("beach", 1, kNow - 10);
        // Neither a search nor inside the window, so this name must not turn up for "sun".
        exec(R"(INSERT INTO behavior_events (ts, event, target) VALUES (0, 'album_create', 'sunny album'))");
        // The tag sunset sits on two photos but is also a past search, so only sunflower is left
        // to be listed as a tag.
        exec(R"(INSERT INTO tags (name, path) VALUES ('sunset', '/1'), ('sunset', '/2'), ('sunflower', '/1'))");
        // Recognised lines as the writer stores them (the full-text row holds their token text),
        // one photo each, in this order.
        int n = 0;
        for (const char* line : {"the sun", "sun", "sun is a star far far away", "the sun", "sun aaaaaaaaaaaaaaaa",
                                 "sun bbbbbbbbbbbbbbbbb", "sunset", "收据金额", "a b", "Tokyo Tower"}) {
            // A confidence of 0.9 is high enough for a line to be suggested; the 0.2 used further
            // down is not.
            const std::vector<qm::TextLine> lines{{line, 0.9f}};
            const std::string path = "/p" + std::to_string(++n);
            photo(path, "2024:01:01 00:00:00");
            ASSERT_TRUE(replace_photo_texts(*db, path, lines));
        }
        // Text whose photo has left the library (its folder removed): never suggested, as the
        // search would find no photo for it.
        ASSERT_TRUE(replace_photo_texts(*db, "/gone", std::vector<qm::TextLine>{{"sun dial", 0.9f}, {"Tokyo Gone", 0.9f}}));
    }
    void searches(const std::string& target, int n, std::int64_t ts) {
        for (int i = 0; i < n; ++i)
            exec("INSERT INTO behavior_events (ts, event, target) VALUES (" + std::to_string(ts) + ", 'search_query', '" +
                 target + "')");
    }
    std::vector<std::string> suggest(std::string_view prefix, std::uint64_t limit) {
        auto list = search_suggestions(*db, prefix, limit, kNow);
        if (!list) {
            // An empty list alone would satisfy the cases that expect no entries, so the error is
            // recorded as a failure as well.
            ADD_FAILURE() << list.error().message;
            return {};
        }
        return texts_of(*list, [](const BehaviorSuggestion& s) {
            return s.source + ":" + s.text + (s.source == "content" ? "" : "=" + std::to_string(s.count));
        });
    }
};

// The text step needs a whole word from the index as well as the prefix inside the line: the line
// "sunset" is offered for "sunset" but not for "sun". For "a_b" the history is searched with the
// underscore dropped, so "ab" meets "crab", while the line "a b" does not contain "a_b" and stays
// out.
TEST_F(Suggestions, HistoryThenTagsThenRecognisedText) {
    struct Case {
        std::string_view prefix;
        std::uint64_t limit;
        std::vector<std::string> list;
        const char* why;
    };
    const std::vector<std::string> all = {"history:edge=5",    "history:crab=4", "history:sunset=3",
                                          "history:Sunrise=2", "history:beach=1", "tag:sunflower=1"};
    const Case cases[] = {
        {"", 6, all, "no prefix: the most frequent searches and tags, no recognised text"},
        {" \u3000\t", 6, all, "white space only, the ideographic space included"},
        {"%_", 6, all, "the pattern %% matches everything; the text step finds nothing"},
        {"sun", 6,
         {"history:sunset=3", "history:Sunrise=2", "tag:sunflower=1", "content:the sun", "content:sun",
          "content:sun aaaaaaaaaaaaaaaa"},
         "a tag named like a search is listed once; texts up to 20 characters, each once"},
        {" sun\u3000", 6,
         {"history:sunset=3", "history:Sunrise=2", "tag:sunflower=1", "content:the sun", "content:sun",
          "content:sun aaaaaaaaaaaaaaaa"},
         "the prefix is trimmed"},
        {"SUN", 6, {"history:sunset=3", "history:Sunrise=2", "tag:sunflower=1"},
         "LIKE ignores ASCII case, the text containment does not"},
        {"sun", 1, {"history:sunset=3", "content:the sun", "content:sun"}, "3 x limit entries end the list"},
        {"sun", 0, {"content:the sun"}, "limit 0: only the first piece of the first text row"},
        {"sunset", 6, {"history:sunset=3", "content:sunset"}, "a text equal to a search is listed again"},
        {"a_b", 6, {"history:crab=4"}, "'_' is dropped for LIKE, kept for the text containment"},
        {"收据", 6, {"content:收据金额"}, "the recognised line, not the index's token text"},
        {"据金额", 6, {"content:收据金额"}, "more than two ideographs meet the line's pairs"},
        {"Tokyo", 6, {"content:Tokyo Tower"}, "the line as recognised, letter case kept"},
        {"tokyo", 6, {}, "the containment is case-sensitive"},
        {"old", 6, {}, "searches older than 90 days are gone"},
        {"\"sun\"", 6, {}, "quotes never reach the full-text syntax"},
    };
    for (const Case& c : cases) EXPECT_EQ(suggest(c.prefix, c.limit), c.list) << c.why;
}

// A line read with low confidence is kept for the viewer, never offered as a suggestion, even on
// a photo the index finds through its other lines.
TEST_F(Suggestions, LinesUnderTheConfidenceFloorAreNotSuggested) {
    photo("/dim", "2024:01:01 00:00:00");
    ASSERT_TRUE(replace_photo_texts(*db, "/dim", std::vector<qm::TextLine>{{"Tokyo Bay", 0.9f}, {"Tokyo Dim", 0.2f}}));
    // The photo /dim was added after the fixture's photos, so its line follows Tokyo Tower.
    EXPECT_EQ(suggest("Tokyo", 6), (std::vector<std::string>{"content:Tokyo Tower", "content:Tokyo Bay"}));
}

TEST_F(Suggestions, AFailingTextStepKeepsHistoryAndTags) {
    // An ordinary table with the same columns has no full-text index to query, so the text step
    // fails while the other two still find their tables.
    exec("DROP TABLE photo_texts_fts; CREATE TABLE photo_texts_fts (path TEXT, content TEXT)");
    EXPECT_EQ(suggest("sun", 6), (std::vector<std::string>{"history:sunset=3", "history:Sunrise=2", "tag:sunflower=1"}));
}

TEST_F(Suggestions, AFailingHistoryStepFailsTheCall) {
    exec("DROP TABLE behavior_events");
    EXPECT_FALSE(search_suggestions(*db, "sun", 6, kNow));
}
