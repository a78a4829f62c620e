/*
 * Checks how recognised text is written, read, counted and removed across two tables: photo_texts,
 * with a row per distinct line of a photo, and photo_texts_fts, with a row of index tokens per
 * photo. A write has to change both or neither, so tests read both back after successes and after
 * failures forced by triggers or a missing table. Other tests follow text whose photo row is
 * absent, which some readers count and others leave out. The cost tests compare SQLite step counts
 * on a small and a large library instead of timing them.
 */
#include "db/ocr_rows.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

#include <gtest/gtest.h>

#include "db/ocr_queries.hpp"
#include "db/photo_writes.hpp"
#include "db/search_suggestions.hpp"
#include "unit/db/db_fixture.hpp"

using namespace qm::db;
using qm::TextLine;

class OcrRowsTest : public DbTest {
protected:
    // Gives one string per stored line, such as "/p|ABC123|0.75", with a photo's lines in
    // insertion order. Expected confidences are fractions exact in binary, since a float like 0.9f
    // would print with a long tail once widened to a double. A NULL in any column would make the
    // whole string NULL.
    std::vector<std::string> texts() {
        return column("SELECT path || '|' || text || '|' || confidence FROM photo_texts ORDER BY path, rowid");
    }
    // Paths sort by byte value, so % comes before B and B before b; the expected lists below are
    // written in that order.
    std::vector<std::string> index() { return column("SELECT path || '=' || content FROM photo_texts_fts ORDER BY path"); }

    // Virtual-machine steps the connection runs for `work`: how many rows it reads, whatever the
    // machine's speed.
    std::uint64_t steps_of(const std::function<void()>& work) {
        std::uint64_t steps = 0;
        auto count = [](void* n) {
            ++*static_cast<std::uint64_t*>(n);
            return 0;
        };
        // With a period of 1 SQLite calls the handler about once per virtual-machine instruction,
        // and returning 0 lets the statement go on. The object lock_connection returns is a
        // temporary that ends with this statement, so it is not held while work makes its own
        // database calls.
        sqlite3_progress_handler(*db->lock_connection(), 1, count, &steps);
        work();
        // The handler points at the local counter, so it must be removed before this function
        // returns or later statements would write through a dangling pointer. An ASSERT failing
        // inside work leaves only the lambda, so this line is still reached.
        sqlite3_progress_handler(*db->lock_connection(), 0, nullptr, nullptr);
        return steps;
    }
    // Reports a failed search with ADD_FAILURE, because the ASSERT macros cannot be used in a
    // function that returns a value, and then goes on with an empty list.
    std::vector<std::string> found(std::string_view keyword) {
        auto paths = search_ocr_paths(*db, keyword, 100);
        if (!paths) ADD_FAILURE() << paths.error().message;
        auto out = paths.value_or(std::vector<std::string>{});
        std::sort(out.begin(), out.end());
        return out;
    }
    std::vector<std::string> suggested(std::string_view prefix) {
        std::vector<std::string> out;
        auto list = search_suggestions(*db, prefix, 10, 0);
        if (!list) ADD_FAILURE() << list.error().message;
        for (const auto& s : list.value_or(std::vector<qm::BehaviorSuggestion>{})) out.push_back(s.text);
        std::sort(out.begin(), out.end());
        return out;
    }
};

TEST_F(OcrRowsTest, ReplacingAPhotosLinesRewritesBothTables) {
    struct Case {
        std::vector<TextLine> lines;
        std::vector<std::string> texts;
        std::vector<std::string> index;
        const char* why;
    };
    // The index strings show the tokens: four ideographs give three overlapping pairs, and ASCII
    // letters become lower case. Lines are cut into tokens separately, which is why 发 and 票 on two
    // lines do not become 发票.
    const Case cases[] = {
        {{{"发票金额", 0.5f}, {"ABC123", 0.75f}},
         {"/p|发票金额|0.5", "/p|ABC123|0.75"},
         {"/p=发票 票金 金额 abc123"},
         "lines joined by a space: no token spans two lines"},
        {{{"发票金额", 0.5f}, {"ABC123", 0.25f}},
         {"/p|发票金额|0.5", "/p|ABC123|0.25"},
         {"/p=发票 票金 金额"},
         "a line under the confidence floor is stored but gives the index no word"},
        {{{"Total", 0.5f}, {"Total", 0.75f}},
         {"/p|Total|0.5"},
         {"/p=total total"},
         "a repeated line keeps one row and the first confidence, but counts twice in the index"},
        {{{"", 0.5f}, {"", 0.1f}}, {"/p||0.5"}, {}, "empty lines: one row, no index row"},
        {{{"中", 0.5f}, {"!!", 0.5f}}, {"/p|中|0.5", "/p|!!|0.5"}, {}, "no token: no index row"},
        {{{"发", 0.5f}, {"票", 0.5f}}, {"/p|发|0.5", "/p|票|0.5"}, {}, "two lone ideographs on two lines make no pair"},
        {{}, {}, {}, "no lines remove the photo's text"},
    };
    for (const Case& c : cases) {
        // Both photos are written again in each round, so each case starts with old text under /p
        // that must disappear and a neighbour that must survive.
        ASSERT_TRUE(replace_photo_texts(*db, "/other", std::vector<TextLine>{{"keep me", 1}}));
        ASSERT_TRUE(replace_photo_texts(*db, "/p", std::vector<TextLine>{{"old text", 1}}));
        auto replaced = replace_photo_texts(*db, "/p", c.lines);
        ASSERT_TRUE(replaced) << replaced.error().message;
        auto expected_texts = c.texts;
        // "/other" sorts before "/p", so its row goes to the front of both expected lists.
        expected_texts.insert(expected_texts.begin(), "/other|keep me|1.0");
        auto expected_index = c.index;
        expected_index.insert(expected_index.begin(), "/other=keep me");
        EXPECT_EQ(texts(), expected_texts) << c.why;
        EXPECT_EQ(index(), expected_index) << c.why;
    }
}

TEST_F(OcrRowsTest, ABatchIsStoredWholeOrNotAtAll) {
    // /p1 already has text, so the rollback has to bring back a replaced line as well as drop the
    // new ones.
    ASSERT_TRUE(replace_photo_texts(*db, "/p1", std::vector<TextLine>{{"before", 1}}));
    std::vector<PhotoTexts> batch;
    for (int i = 1; i <= 5; ++i)
        batch.push_back({"/p" + std::to_string(i), {{"line " + std::to_string(i), 0.5f}}});
    // The refusal comes at the fourth of five photos, when three have been written inside the same
    // batch. RAISE(ABORT) undoes just the failing statement, so taking back the earlier photos is
    // up to the batch's transaction.
    exec("CREATE TRIGGER refuse BEFORE INSERT ON photo_texts WHEN NEW.path = '/p4' "
         "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    auto failed = replace_photo_texts_batch(*db, batch);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "插入 OCR 文字失败: refused");
    EXPECT_EQ(texts(), (std::vector<std::string>{"/p1|before|1.0"})) << "the first three photos are rolled back";
    EXPECT_EQ(index(), (std::vector<std::string>{"/p1=before"}));

    exec("DROP TRIGGER refuse");
    // The same batch now succeeds, which also shows that the failed call left no transaction open
    // on the connection.
    ASSERT_TRUE(replace_photo_texts_batch(*db, batch));
    EXPECT_EQ(texts().size(), 5u);
    EXPECT_EQ(index().front(), "/p1=line 1");
    EXPECT_TRUE(replace_photo_texts_batch(*db, {})) << "an empty batch";
}

TEST_F(OcrRowsTest, ANanConfidenceIsStoredAsZeroInsteadOfFailingTheBatch) {
    // SQLite turns a bound NaN into NULL. The expected "/a|x|0.0" therefore proves that a real
    // zero was stored, since a NULL confidence would leave no string at all. The second photo
    // shows that the rest of the batch goes through.
    const std::vector<PhotoTexts> batch{{"/a", {{"x", std::numeric_limits<float>::quiet_NaN()}}},
                                        {"/b", {{"y", 0.5f}}}};
    auto written = replace_photo_texts_batch(*db, batch);
    ASSERT_TRUE(written) << written.error().message;
    EXPECT_EQ(texts(), (std::vector<std::string>{"/a|x|0.0", "/b|y|0.5"}));
}

TEST_F(OcrRowsTest, PhotosWithoutTextAreListedByPath) {
    // The photos are added out of order, so the sorted result cannot come from insertion order.
    for (const char* p : {"/d", "/a", "/c", "/b", "/e"}) add_photo(p);
    // A line with empty text still leaves a row and marks /b as recognised. The empty list given
    // for /e leaves no row, so /e goes on being listed as waiting.
    ASSERT_TRUE(replace_photo_texts(*db, "/b", std::vector<TextLine>{{"", 0}}));
    ASSERT_TRUE(replace_photo_texts(*db, "/c", std::vector<TextLine>{{"text", 1}}));
    ASSERT_TRUE(replace_photo_texts(*db, "/e", std::vector<TextLine>{}));
    ASSERT_TRUE(replace_photo_texts(*db, "/orphan", std::vector<TextLine>{{"no photo row", 1}}));
    struct Page {
        std::int64_t limit, offset;
        std::vector<std::string> paths;
        const char* why;
    };
    // Of the five photos, /b and /c have rows, which leaves /a, /d and /e to page through. The
    // orphan has text but no photo row and so is no candidate.
    const Page pages[] = {
        {10, 0, {"/a", "/d", "/e"}, "an empty line counts as recognised, an empty result does not"},
        {1, 1, {"/d"}, "paging"},
        {10, 3, {}, "offset past the end"},
        {-1, 0, {}, "a negative limit"},
    };
    for (const Page& p : pages) {
        auto page = paths_without_ocr(*db, p.limit, p.offset);
        ASSERT_TRUE(page) << page.error().message;
        EXPECT_EQ(*page, p.paths) << p.why;
    }
    // This count takes paths from the text table whether or not a photo row exists, unlike
    // count_library_ocr_photos used further down.
    EXPECT_EQ(count_ocr_photos(*db).value_or(-1), 3) << "/b, /c and the orphan";
}

TEST_F(OcrRowsTest, AllTextsAndTextsOfPaths) {
    for (const char* p : {"/a", "/b", "/moved"}) add_photo(p);
    // The empty middle line must be left out of the result, so /a ends up with two texts from
    // three lines.
    ASSERT_TRUE(replace_photo_texts(*db, "/a", std::vector<TextLine>{{"one", 0.5f}, {"", 0.1f}, {"two", 1}}));
    ASSERT_TRUE(replace_photo_texts(*db, "/b", std::vector<TextLine>{{"", 0.5f}}));
    // Text left behind by photos the library no longer holds: a removed source folder keeps its
    // text rows, and so does a deletion cut short after the photo rows.
    ASSERT_TRUE(replace_photo_texts(*db, "/removed-folder/x", std::vector<TextLine>{{"invoice", 1}}));
    ASSERT_TRUE(replace_photo_texts(*db, "/moved", std::vector<TextLine>{{"receipt", 1}}));
    exec("DELETE FROM photos WHERE path = '/moved'");
    auto all = get_all_ocr_texts(*db);
    ASSERT_TRUE(all) << all.error().message;
    EXPECT_FALSE(all->contains("/removed-folder/x")) << "a path that was never a photo row";
    EXPECT_FALSE(all->contains("/moved")) << "a photo deleted after its text was stored";
    ASSERT_EQ(all->size(), 1u) << "a photo with only empty lines has no entry";
    auto a = all->at("/a");
    std::sort(a.begin(), a.end());
    EXPECT_EQ(a, (std::vector<std::string>{"one", "two"}));

    // 1,001 photos take three statements of 500, 500 and 1 paths; a path repeated across chunks
    // must not get its lines twice.
    std::vector<PhotoTexts> batch;
    std::vector<std::string> paths;
    for (int i = 0; i < 1001; ++i) {
        paths.push_back("/many/" + std::to_string(i));
        batch.push_back({paths.back(), {{"t" + std::to_string(i), 0.25f}, {"u", 0.5f}}});
    }
    ASSERT_TRUE(replace_photo_texts_batch(*db, batch));
    // The list now has 1,004 entries. /many/0 stands at positions 0 and 1001, so cutting the list
    // as it is into chunks of 500 would ask for it in two statements and could append its lines
    // twice. /many/1000, at 1000 and 1002, repeats within one chunk.
    paths.push_back("/many/0");
    paths.push_back("/many/1000");
    paths.push_back("/missing");
    auto lines = get_texts_for_paths(*db, paths);
    ASSERT_TRUE(lines) << lines.error().message;
    // 1,004 entries less the two repeats and the missing path.
    EXPECT_EQ(lines->size(), 1001u) << "a path without lines is absent";
    EXPECT_FALSE(lines->contains("/missing"));
    auto first = lines->at("/many/0");
    std::sort(first.begin(), first.end(), [](auto& x, auto& y) { return x.text < y.text; });
    EXPECT_EQ(first, (std::vector<TextLine>{{"t0", 0.25f}, {"u", 0.5f}}));
    EXPECT_EQ(lines->at("/many/1000").size(), 2u);

    auto none = get_texts_for_paths(*db, {});
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
}

TEST_F(OcrRowsTest, ReadersFailWholeOnAColumnOfTheWrongType) {
    ASSERT_TRUE(replace_photo_texts(*db, "/a", std::vector<TextLine>{{"fine", 1}}));
    // Written with plain SQL because the float in TextLine cannot carry these values. SQLite keeps
    // 'high' as text, as it cannot be converted to a number.
    exec("INSERT INTO photo_texts (path, text, confidence) VALUES ('/b', 'int', 1), ('/c', 'bad', 'high')");
    const std::vector<std::string> ok_paths{"/a", "/b"};
    auto ok = get_texts_for_paths(*db, ok_paths);
    ASSERT_TRUE(ok) << ok.error().message;
    EXPECT_EQ(ok->at("/b"), (std::vector<TextLine>{{"int", 1.0f}})) << "an integer confidence is converted";
    // A good path is asked for together with the bad one: the call must fail rather than return a
    // map holding just /a, which a caller could not tell from /c having no text.
    const std::vector<std::string> bad_paths{"/a", "/c"};
    EXPECT_FALSE(get_texts_for_paths(*db, bad_paths)) << "no partial map";
}

TEST_F(OcrRowsTest, ClearingEmptiesBothTablesTogether) {
    auto empty = clear_ocr_texts(*db);
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, 0);

    ASSERT_TRUE(replace_photo_texts(*db, "/a", std::vector<TextLine>{{"one", 1}, {"two", 1}}));
    ASSERT_TRUE(replace_photo_texts(*db, "/b", std::vector<TextLine>{{"three", 1}}));
    auto cleared = clear_ocr_texts(*db);
    ASSERT_TRUE(cleared);
    // The count is of photos, not lines: /a has two lines and /b one, and the result is 2 rather
    // than 3.
    EXPECT_EQ(*cleared, 2);
    EXPECT_TRUE(texts().empty());
    EXPECT_TRUE(index().empty());

    // A plain table in place of the index, to make its delete fail.
    ASSERT_TRUE(replace_photo_texts(*db, "/a", std::vector<TextLine>{{"one", 1}}));
    // SQLite allows no trigger on a virtual table, so a plain table takes the index's place. It
    // needs a row as well, because the trigger fires once per deleted row and a delete from an
    // empty table would succeed.
    exec("DROP TABLE photo_texts_fts; CREATE TABLE photo_texts_fts (path TEXT, content TEXT);"
         "INSERT INTO photo_texts_fts VALUES ('/a', 'one');"
         "CREATE TRIGGER refuse BEFORE DELETE ON photo_texts_fts BEGIN SELECT RAISE(ABORT, 'refused'); END");
    auto failed = clear_ocr_texts(*db);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "清空 OCR 索引失败: refused");
    EXPECT_EQ(texts(), (std::vector<std::string>{"/a|one|1.0"})) << "the texts stay beside their index rows";
}

TEST_F(OcrRowsTest, AMissingIndexFailsTheWriteAndKeepsTheOldText) {
    ASSERT_TRUE(replace_photo_texts(*db, "/a", std::vector<TextLine>{{"old", 1}}));
    exec("DROP TABLE photo_texts_fts");
    const std::vector<TextLine> lines{{"new", 1}};
    // The single write gets as far as clearing the old index row and adds its own prefix to the
    // error, while the batch below reports the bare SQLite message.
    auto one = replace_photo_texts(*db, "/a", lines);
    ASSERT_FALSE(one);
    EXPECT_EQ(one.error().message, "清理旧 OCR 索引失败: no such table: photo_texts_fts");
    const std::vector<PhotoTexts> batch{{"/a", lines}};
    auto many = replace_photo_texts_batch(*db, batch);
    ASSERT_FALSE(many);
    EXPECT_EQ(many.error().message, "no such table: photo_texts_fts") << "the batch prepares its statements first";
    // Read after both failures, so a line removed or replaced by either call would show here.
    EXPECT_EQ(texts(), (std::vector<std::string>{"/a|old|1.0"}));
}

// Paths that differ only in case, by a suffix, or in characters that mean something to LIKE or to
// the full-text syntax: each photo's index row is found by its exact path and by nothing else.
TEST_F(OcrRowsTest, RewritesAndDeletionsKeepOneIndexRowPerPhotoAndTheSameAnswers) {
    // The second path differs from the first in case alone, the third has the first as its prefix,
    // and the fourth carries LIKE wildcards and the quotes of full-text syntax. The last one gets
    // text but no photo row.
    const std::vector<std::string> paths{"/a/b.jpg", "/a/B.jpg", "/a/b.jpg.jpg", "/a/%_\"q\".jpg", "/orphan.jpg"};
    for (const auto& p : paths)
        if (p != "/orphan.jpg") add_photo(p);
    std::vector<PhotoTexts> first;
    // The size is read before the element is added, so the texts run from "harbour 0" for /a/b.jpg
    // to "harbour 4" for the orphan. Those numbers identify the rows in the expected lists below.
    for (const auto& p : paths) first.push_back({p, {{"harbour " + std::to_string(first.size()), 1}}});
    ASSERT_TRUE(replace_photo_texts_batch(*db, first));
    // The index row of an earlier crash left behind beside the photo's own.
    exec("INSERT INTO photo_texts_fts (path, content) VALUES ('/a/b.jpg', 'harbour stale')");

    struct Step {
        std::function<void()> run;
        std::vector<std::string> index;
        std::vector<std::string> harbour;  // library photos found by "harbour" (the orphan never is)
        const char* why;
    };
    const std::vector<std::string> just_b{"/a/b.jpg"};
    // The three paths cover text without a photo row, a photo whose name differs from a deleted
    // one in case, and a path with neither text nor photo.
    const std::vector<std::string> orphan_and_case{"/orphan.jpg", "/a/B.jpg", "/nowhere.jpg"};
    // The steps build on one another and must run in this order. The first has two index rows to
    // replace under /a/b.jpg, its own and the stale one, and must leave a single row.
    const Step steps[] = {
        {[&] { ASSERT_TRUE(replace_photo_texts(*db, "/a/b.jpg", std::vector<TextLine>{{"harbour crane", 1}})); },
         {"/a/%_\"q\".jpg=harbour 3", "/a/B.jpg=harbour 1", "/a/b.jpg=harbour crane", "/a/b.jpg.jpg=harbour 2",
          "/orphan.jpg=harbour 4"},
         {"/a/%_\"q\".jpg", "/a/B.jpg", "/a/b.jpg", "/a/b.jpg.jpg"},
         "a rewrite replaces both rows of its path and no row of a path like it"},
        {[&] {
             const std::vector<PhotoTexts> again{{"/a/%_\"q\".jpg", {{"quay", 1}}},
                                                 {"/a/b.jpg", {{"harbour crane", 1}}}};
             ASSERT_TRUE(replace_photo_texts_batch(*db, again));
         },
         {"/a/%_\"q\".jpg=quay", "/a/B.jpg=harbour 1", "/a/b.jpg=harbour crane", "/a/b.jpg.jpg=harbour 2",
          "/orphan.jpg=harbour 4"},
         {"/a/B.jpg", "/a/b.jpg", "/a/b.jpg.jpg"},
         "a batch, with wildcards and quotes in a path"},
        {[&] { ASSERT_TRUE(delete_photo_derived_rows(*db, just_b)); },
         {"/a/%_\"q\".jpg=quay", "/a/B.jpg=harbour 1", "/a/b.jpg.jpg=harbour 2", "/orphan.jpg=harbour 4"},
         {"/a/B.jpg", "/a/b.jpg.jpg"},
         "a deletion takes only its own path"},
        {[&] { ASSERT_TRUE(delete_photo_derived_rows(*db, orphan_and_case)); },
         {"/a/%_\"q\".jpg=quay", "/a/b.jpg.jpg=harbour 2"},
         {"/a/b.jpg.jpg"},
         "text without a photo row goes too; a path without text is no error"},
        {[&] { ASSERT_TRUE(replace_photo_texts(*db, "/a/b.jpg.jpg", std::vector<TextLine>{})); },
         {"/a/%_\"q\".jpg=quay"},
         {},
         "no lines remove the row"},
    };
    for (const Step& s : steps) {
        // An ASSERT failing inside a step returns from its lambda only, so the checks below still
        // run and report the state it left.
        s.run();
        EXPECT_EQ(index(), s.index) << s.why;
        EXPECT_EQ(found("harbour"), s.harbour) << s.why;
    }
    EXPECT_EQ(found("quay"), (std::vector<std::string>{"/a/%_\"q\".jpg"}));
    EXPECT_EQ(suggested("quay"), (std::vector<std::string>{"quay"}));
}

// One photo's rewrite or removal must not read the index of the whole library: at 200,000 photos
// each read held the write lock for tens of milliseconds, at every photo of a recognition run.
TEST_F(OcrRowsTest, APhotosIndexRowIsFoundWithoutReadingTheOthers) {
    auto add = [&](int from, int to) {
        std::vector<PhotoTexts> batch;
        for (int i = from; i < to; ++i)
            batch.push_back({"/lib/" + std::to_string(i) + ".jpg", {{"street " + std::to_string(i), 1}}});
        ASSERT_TRUE(replace_photo_texts_batch(*db, batch));
    };
    // Shared by all the operations, so each deletion takes a path not used before. Three runs each
    // at 20 photos bring it to 9 and three more at 1,000 photos to 18, so the paths removed are
    // numbers 3 to 5, 6 to 8, 12 to 14 and 15 to 17. All exist from the first 20 photos, and
    // /lib/0.jpg is left for the rewrites.
    int next = 0;
    struct Operation {
        const char* name;
        std::function<void()> run;
    };
    const Operation operations[] = {
        {"rewrite",
         [&] {
             const std::vector<TextLine> lines{{"road " + std::to_string(next++), 1}};
             ASSERT_TRUE(replace_photo_texts(*db, "/lib/0.jpg", lines));
         }},
        {"deletion",
         [&] {
             const std::vector<std::string> one{"/lib/" + std::to_string(next++) + ".jpg"};
             ASSERT_TRUE(delete_photo_derived_rows(*db, one));
         }},
        {"forgetting an edited photo's content",
         [&] {
             const std::vector<std::string> one{"/lib/" + std::to_string(next++) + ".jpg"};
             ASSERT_TRUE(forget_photo_content_rows(*db, one));
         }},
    };
    // The fewest of three runs: now and then a write also merges the index's segments, whatever
    // the row it writes.
    auto fewest_steps = [&](const Operation& o) {
        std::uint64_t fewest = std::numeric_limits<std::uint64_t>::max();
        for (int run = 0; run < 3; ++run) fewest = std::min(fewest, steps_of(o.run));
        return fewest;
    };
    // The small measurements must be taken before the library grows, since they are the yardstick
    // for the large ones.
    add(0, 20);
    std::vector<std::uint64_t> small;
    for (const Operation& o : operations) small.push_back(fewest_steps(o));
    add(20, 1000);
    for (std::size_t i = 0; i < std::size(operations); ++i) {
        const std::uint64_t large = fewest_steps(operations[i]);
        // A read of every row grows fiftyfold here; a lookup only by a level of the tree.
        EXPECT_LT(large, 3 * small[i]) << operations[i].name << ": " << small[i] << " steps at 20 photos, " << large
                                       << " at 1,000";
    }
}

// A caller that keeps the count of library photos with text adds what a batch says it changed:
// that is the count read again afterwards, and the stamps tell whether anything else wrote.
TEST_F(OcrRowsTest, ABatchSaysHowManyLibraryPhotosGainedText) {
    for (const char* p : {"/a", "/b", "/c", "/d"}) add_photo(p);
    // One empty line counts as having text, so the library starts with two such photos, /b and /c.
    ASSERT_TRUE(replace_photo_texts(*db, "/b", std::vector<TextLine>{{"", 0}}));
    ASSERT_TRUE(replace_photo_texts(*db, "/c", std::vector<TextLine>{{"kept", 1}}));
    struct Case {
        std::vector<PhotoTexts> batch;
        std::int64_t change;
        const char* why;
    };
    // The cases run in order on the same library. The count goes from 2 to 4 when /a and /d gain
    // text, stays at 4 for the rewrites, falls to 3 when /c loses its lines, and returns to 4 when
    // /c gets some again; /gone adds nothing.
    const Case cases[] = {
        {{{"/a", {{"new", 1}}}, {"/d", {{"", 0}}}}, 2, "two library photos without text get some"},
        {{{"/b", {{"again", 1}}}, {"/a", {{"rewritten", 1}}}}, 0, "a rewrite adds nothing"},
        {{{"/c", {}}}, -1, "an empty list of lines takes the photo's text away"},
        {{{"/gone", {{"orphan", 1}}}, {"/c", {{"x", 1}}}, {"/c", {{"y", 1}}}}, 1,
         "a path without a photo row counts for nothing, a path given twice once"},
    };
    for (const Case& c : cases) {
        const std::int64_t before = count_library_ocr_photos(*db).value_or(-100);
        const std::int64_t stamp = library_write_stamp(*db).value_or(-1);
        auto written = replace_photo_texts_batch(*db, c.batch);
        ASSERT_TRUE(written) << written.error().message;
        EXPECT_EQ(written->library_photos_with_text, c.change) << c.why;
        EXPECT_EQ(count_library_ocr_photos(*db).value_or(-100), before + c.change) << c.why;
        // A caller may add the change to a count it keeps when stamp_before equals the stamp it
        // last saw. The check after the batch shows that stamp_after is what the next comparison
        // will meet.
        EXPECT_EQ(written->stamp_before, stamp) << c.why;
        EXPECT_GT(written->stamp_after, written->stamp_before) << c.why;
        EXPECT_EQ(library_write_stamp(*db).value_or(-1), written->stamp_after) << c.why;
    }
    const std::int64_t stamp = library_write_stamp(*db).value_or(-1);
    add_photo("/e");
    EXPECT_GT(library_write_stamp(*db).value_or(-1), stamp) << "any writer moves the stamp";
}

// The next photos without text past a path: the same order as the pages from the start, and a
// read of the photos past it only, however many come before.
TEST_F(OcrRowsTest, PhotosWithoutTextPastAPathAreFoundWithoutReadingTheOnesBefore) {
    for (const char* p : {"/d", "/a", "/c", "/b", "/e", "/f"}) add_photo(p);
    for (const char* p : {"/b", "/e"}) ASSERT_TRUE(replace_photo_texts(*db, p, std::vector<TextLine>{{"", 0}}));
    struct Page {
        const char* after;
        std::int64_t limit;
        std::vector<std::string> paths;
    };
    // The starting path need not exist: /bb falls between /b and /c, so the next photo is /c. The
    // -1 must give nothing although /c, /d and /f lie ahead, while SQLite itself would take a
    // negative LIMIT as no limit.
    const Page pages[] = {{"", 10, {"/a", "/c", "/d", "/f"}}, {"/a", 2, {"/c", "/d"}}, {"/c", 10, {"/d", "/f"}},
                          {"/bb", 1, {"/c"}}, {"/f", 10, {}}, {"/a", -1, {}}};
    for (const Page& p : pages) {
        auto page = paths_without_ocr_after(*db, p.after, p.limit);
        ASSERT_TRUE(page) << page.error().message;
        EXPECT_EQ(*page, p.paths) << "after " << p.after << ", limit " << p.limit;
    }

    auto add_done = [&](int from, int to) {
        std::vector<PhotoTexts> batch;
        for (int i = from; i < to; ++i) {
            // Starting at 100000 keeps all the numbers six digits long, so byte order and numeric
            // order agree.
            const std::string path = "/done/" + std::to_string(100000 + i);
            add_photo(path);
            batch.push_back({path, {{"", 0}}});
        }
        ASSERT_TRUE(replace_photo_texts_batch(*db, batch));
    };
    auto steps_past_the_done = [&] {
        // The character ~ sorts after the digits, so this start lies past all the /done photos and
        // before /e. What remains is /e, which has text, and /f, at both sizes, so a larger step
        // count can come only from reaching that point.
        return steps_of([&] { ASSERT_TRUE(paths_without_ocr_after(*db, "/done/~", 2)); });
    };
    add_done(0, 20);
    const std::uint64_t small = steps_past_the_done();
    add_done(20, 1000);
    const std::uint64_t large = steps_past_the_done();
    EXPECT_LT(large, 3 * small) << small << " steps past 20 photos with text, " << large << " past 1,000";
}

// A pass in pages forgets the text of paths without a photo row, both tables, except those the
// caller keeps; library photos keep theirs, and a page reads its own paths only.
TEST_F(OcrRowsTest, APassInPagesForgetsTheTextOfPathsNoLongerInTheLibrary) {
    for (const char* p : {"/lib/a", "/lib/c", "/lib/e"}) add_photo(p);
    // Two lines per path show that a page's limit counts paths and not rows: with a limit of 2 the
    // first page ends at /lib/b, whereas two rows would not get past /lib/a.
    for (const char* p : {"/lib/a", "/lib/b", "/lib/c", "/lib/d", "/lib/e", "/old/f", "/old/g"})
        ASSERT_TRUE(replace_photo_texts(*db, p, std::vector<TextLine>{{std::string("line of ") + p, 1}, {"two", 1}}));
    const auto keep = [](std::string_view path) { return path == "/lib/d"; };
    struct Page {
        std::int64_t limit;
        std::string last;
        std::int64_t paths, forgotten;
        const char* why;
    };
    // The pass walks the seven paths in order: a and b, c and d, e and /old/f, then /old/g. It
    // forgets three of them, /lib/b, /old/f and /old/g, while /lib/d stays because the caller's
    // test keeps it.
    const Page pages[] = {
        {2, "/lib/b", 2, 1, "/lib/b has no photo row"},
        {2, "/lib/d", 2, 0, "/lib/c is a photo, /lib/d is kept"},
        {0, "", 0, 0, "a page of no paths"},
        {2, "/old/f", 2, 1, "past /lib/e"},
        {5, "/old/g", 1, 1, "the last page"},
        {5, "", 0, 0, "the pass is over"},
    };
    std::string after;
    for (const Page& p : pages) {
        auto page = forget_orphan_texts_page(*db, after, p.limit, keep);
        ASSERT_TRUE(page) << page.error().message;
        EXPECT_EQ(page->last, p.last) << p.why;
        EXPECT_EQ(page->paths, p.paths) << p.why;
        EXPECT_EQ(page->forgotten, p.forgotten) << p.why;
        // A page that read no paths has an empty last. Taking it over after the limit of 0 would
        // send the next page back to the start of the pass.
        if (!page->last.empty()) after = page->last;
    }
    EXPECT_EQ(column("SELECT DISTINCT path FROM photo_texts ORDER BY path"),
              (std::vector<std::string>{"/lib/a", "/lib/c", "/lib/d", "/lib/e"}));
    EXPECT_EQ(column("SELECT path FROM photo_texts_fts ORDER BY path"),
              (std::vector<std::string>{"/lib/a", "/lib/c", "/lib/d", "/lib/e"}));
    // The pass is over, so the first two paths are now /lib/a and /lib/c, both library photos.
    // Nothing is deleted in this run or in the one compared with it, and both measure reading
    // alone.
    const std::uint64_t first_page = steps_of([&] { ASSERT_TRUE(forget_orphan_texts_page(*db, "", 2, keep)); });
    std::vector<PhotoTexts> batch;
    // The new paths sort after /lib/e, so the first page still holds the same two paths and the
    // added text lies wholly beyond it.
    for (int i = 0; i < 1000; ++i) batch.push_back({fmt::format("/lib/z{:04}", i), {{"more", 1}}});
    ASSERT_TRUE(replace_photo_texts_batch(*db, batch));
    // Gives the new texts their photo rows in one statement. With one line per path the SELECT
    // yields one row per photo, and the prefix on the path makes a distinct image_id.
    exec("INSERT INTO photos (image_id, path) SELECT 'id-' || path, path FROM photo_texts WHERE path LIKE '/lib/z%'");
    EXPECT_LT(steps_of([&] { ASSERT_TRUE(forget_orphan_texts_page(*db, "", 2, keep)); }), 3 * first_page)
        << "a page must not read the paths past it";
}
