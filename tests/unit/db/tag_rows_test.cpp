// Tag rows: map inversion, whole-set replacement with per-pair sources, automatic tags.
#include "db/tag_rows.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "unit/db/db_fixture.hpp"

using namespace qm::db;

class TagRowsTest : public DbTest {
protected:
    // Every row as "name|path|source", sorted.
    std::vector<std::string> rows() { return column("SELECT name || '|' || path || '|' || source FROM tags ORDER BY 1"); }
};

TEST(TagMaps, InversionKeepsRepeatsAndDropsEmptyLists) {
    struct Case { TagMap in; TagMap out; const char* why; };
    const Case cases[] = {
        {{}, {}, "empty"},
        {{{"/A", {"猫", "猫"}}, {"/B", {}}}, {{"猫", {"/A", "/A"}}}, "a name twice under one photo; an empty list leaves no trace"},
        {{{"/a", {"x", "y"}}, {"/b", {"x"}}}, {{"x", {"/a", "/b"}}, {"y", {"/a"}}}, "keys appended in map order"},
        {{{"/a", {"X"}}, {"/b", {"x"}}}, {{"X", {"/a"}}, {"x", {"/b"}}}, "names are byte-wise"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(invert_tag_map(c.in), c.out) << c.why;
        EXPECT_EQ(group_tag_rows(TagMap(c.in)), c.out) << c.why << " (the taking form)";
    }
}

TEST_F(TagRowsTest, ReplaceMakesTheTableHoldExactlyTheMap) {
    auto empty = get_tag_rows(*db);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
    ASSERT_TRUE(replace_tags(*db, {{"cat", {"/a", "/b", "/a"}}, {"dog", {"/a"}}, {"none", {}}}));
    EXPECT_EQ(rows(), (std::vector<std::string>{"cat|/a|user", "cat|/b|user", "dog|/a|user"}))
        << "a pair given twice is one row; a name without paths leaves none";
    auto read = get_tag_rows(*db);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->size(), 2u);
    ASSERT_TRUE(replace_tags(*db, {}));
    EXPECT_TRUE(rows().empty()) << "an empty map deletes every row";
}

// The window's form, read in one ordered pass, is the inversion of the table's form, byte for byte.
TEST_F(TagRowsTest, TagsByPhotoAreTheInversionOfTheRowsByName) {
    EXPECT_EQ(get_tags_by_photo(*db).value_or(TagMap{{"x", {}}}), TagMap{}) << "no tags";
    // '-' sorts before '/', 'B' before 'a', and a multi-byte name after every ASCII one.
    ASSERT_TRUE(replace_tags(*db, {{"猫", {"/a/b", "/a-b"}}, {"a", {"/a/b", "/B"}}, {"B", {"/a/b"}}, {"zz", {"/a-b"}}}));
    auto by_name = get_tag_rows(*db);
    ASSERT_TRUE(by_name);
    auto by_photo = get_tags_by_photo(*db);
    ASSERT_TRUE(by_photo) << by_photo.error().message;
    EXPECT_EQ(*by_photo, group_tag_rows(TagMap(*by_name)));
    EXPECT_EQ(*by_photo, (TagMap{{"/B", {"a"}}, {"/a-b", {"zz", "猫"}}, {"/a/b", {"B", "a", "猫"}}}));
}

// The stored source of each surviving pair is kept; a pair new to the table is the user's,
// even under a name that automatic tagging wrote.
TEST_F(TagRowsTest, SurvivingPairsKeepTheirSourceAndNewPairsAreTheUsers) {
    exec("INSERT INTO tags (name, path, source) VALUES ('receipt', '/r1', 'auto'), ('receipt', '/r2', 'auto'), "
         "('mine', '/m', 'user'), ('gone', '/g', 'auto')");
    ASSERT_TRUE(replace_tags(*db, {{"receipt", {"/r1", "/new"}}, {"mine", {"/m", "/r1"}}}));
    EXPECT_EQ(rows(), (std::vector<std::string>{"mine|/m|user", "mine|/r1|user", "receipt|/new|user",
                                                "receipt|/r1|auto"}));
    auto names = get_auto_tag_names(*db);
    ASSERT_TRUE(names);
    EXPECT_EQ(*names, std::vector<std::string>{"receipt"});

    // Undoing the automatic run removes only its own rows; the user's addition stays.
    exec("DELETE FROM tags WHERE source = 'auto'");
    EXPECT_EQ(rows(), (std::vector<std::string>{"mine|/m|user", "mine|/r1|user", "receipt|/new|user"}));
}

// The AI tags the UI accepted from a tagging run travel with its save and are stored as
// automatic, so clearing the automatic tags finds them; a pair the table holds keeps its source
// (a hand tag the run also proposed stays the user's), and a named pair the map lacks adds nothing.
TEST_F(TagRowsTest, PairsNamedAsAutomaticAreStoredSoWhenNewToTheTable) {
    exec("INSERT INTO tags (name, path, source) VALUES ('猫', '/hand', 'user')");
    const TagMap automatic{{"猫", {"/a", "/hand", "/not-sent"}}, {"狗", {"/a"}}};
    ASSERT_TRUE(replace_tags(*db, {{"猫", {"/a", "/hand", "/b"}}, {"狗", {"/a"}}}, automatic));
    EXPECT_EQ(rows(), (std::vector<std::string>{"狗|/a|auto", "猫|/a|auto", "猫|/b|user", "猫|/hand|user"}));
    // The saves after it send no automatic pairs: the stored ones keep their source.
    ASSERT_TRUE(replace_tags(*db, {{"猫", {"/a", "/hand"}}, {"狗", {"/a"}}}));
    EXPECT_EQ(rows(), (std::vector<std::string>{"狗|/a|auto", "猫|/a|auto", "猫|/hand|user"}));
    auto names = get_auto_tag_names(*db);
    ASSERT_TRUE(names);
    std::sort(names->begin(), names->end());
    EXPECT_EQ(*names, (std::vector<std::string>{"狗", "猫"}));
}

TEST_F(TagRowsTest, RefusedReplacementLeavesTheOldTags) {
    exec("INSERT INTO tags (name, path, source) VALUES ('keep', '/k', 'auto')");
    exec("CREATE TRIGGER refuse_tag BEFORE INSERT ON tags WHEN NEW.name = 'bad' "
         "BEGIN SELECT RAISE(ABORT, 'no such tag'); END");
    auto r = replace_tags(*db, {{"a", {"/1"}}, {"bad", {"/2"}}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "no such tag");
    EXPECT_EQ(rows(), std::vector<std::string>{"keep|/k|auto"});
}

TEST_F(TagRowsTest, UnreadableStoredSourceFailsBeforeAnythingIsDeleted) {
    exec("INSERT INTO tags (name, path, source) VALUES ('ok', '/1', 'user'), ('odd', '/2', X'75736572')");
    auto r = replace_tags(*db, {{"new", {"/3"}}});
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find("Invalid column type"), std::string::npos) << r.error().message;
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM tags"), "2");
}

TEST_F(TagRowsTest, AutoTagsAddOnlyNewPairsAndLogEachAddition) {
    exec("INSERT INTO task_runs (run_id, task_name, status) VALUES (7, 'auto_categorize', 'running')");
    exec("INSERT INTO tags (name, path, source) VALUES ('doc', '/u', 'user')");
    const std::vector<std::string> paths = {"/a", "/u", "/b", "/a"};
    auto added = apply_auto_tags(*db, 7, "doc", paths);
    ASSERT_TRUE(added) << added.error().message;
    EXPECT_EQ(*added, 2u) << "the user's row and the repeat are not counted";
    EXPECT_EQ(rows(), (std::vector<std::string>{"doc|/a|auto", "doc|/b|auto", "doc|/u|user"}));
    EXPECT_EQ(column("SELECT run_id || ' ' || action_type || ' ' || target || ' ' || tag || ' ' || status FROM "
                     "action_log ORDER BY action_id"),
              (std::vector<std::string>{"7 tag_add /a doc done", "7 tag_add /b doc done"}));
    EXPECT_EQ(scalar("SELECT COUNT(DISTINCT created_at) FROM action_log"), "1") << "one time for the whole call";
    EXPECT_GT(std::stoll(scalar("SELECT created_at FROM action_log LIMIT 1")), 1'600'000'000'000LL) << "milliseconds";

    auto again = apply_auto_tags(*db, 7, "doc", paths);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, 0u);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM action_log"), "2");
    const std::vector<std::string> none;
    EXPECT_EQ(apply_auto_tags(*db, 7, "doc", none).value_or(99), 0u);
}

TEST_F(TagRowsTest, FailedAutoTagRunWritesNothing) {
    exec("CREATE TRIGGER refuse_log BEFORE INSERT ON action_log WHEN NEW.target = '/c' "
         "BEGIN SELECT RAISE(ABORT, 'log full'); END");
    const std::vector<std::string> paths = {"/a", "/b", "/c"};
    auto r = apply_auto_tags(*db, 1, "doc", paths);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "log full");
    EXPECT_TRUE(rows().empty());
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM action_log"), "0");
}

TEST_F(TagRowsTest, TaggedIdsComeInListingOrderWithPathsWithoutARowInPlace) {
    exec(R"(
        INSERT INTO photos (id, image_id, path, datetime) VALUES
            (7, '7', '/new.jpg', '2024-01-01 00:00:00'), (8, '8', '/old.jpg', '2001-01-01 00:00:00'),
            (9, '9', '/b-undated.jpg', ''), (10, '10', '/z-undated.jpg', ''), (11, '11', '/other.jpg', '2030-01-01');
        INSERT INTO tags (name, path) VALUES ('t', '/z-undated.jpg'), ('t', '/old.jpg'), ('t', '/c-gone.jpg'),
                                             ('t', '/b-undated.jpg'), ('t', '/new.jpg'), ('T', '/other.jpg');
    )");
    auto tagged = get_tagged_photo_ids(*db, "t");
    ASSERT_TRUE(tagged) << tagged.error().message;
    EXPECT_EQ(tagged->ids, (std::vector<std::int64_t>{7, 8, 9, 0, 10}))
        << "newest first; without a time last, by path, a path without a photo row among them";
    ASSERT_EQ(tagged->unlisted.size(), 1u);
    EXPECT_EQ(tagged->unlisted[0], (std::pair<std::size_t, std::string>{3, "/c-gone.jpg"}));
    auto none = get_tagged_photo_ids(*db, "nobody");
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->ids.empty());

    // Photos shown with the tag without a row of it: those held join in order, each once.
    const std::vector<std::string> shown{"/other.jpg", "/new.jpg", "/not-held.jpg", "/o'quote\".jpg"};
    auto with = get_tagged_photo_ids(*db, "t", shown);
    ASSERT_TRUE(with) << with.error().message;
    EXPECT_EQ(with->ids, (std::vector<std::int64_t>{11, 7, 8, 9, 0, 10}));
    EXPECT_EQ(with->unlisted, (std::vector<std::pair<std::size_t, std::string>>{{4, "/c-gone.jpg"}}))
        << "a shown path the library does not hold is not listed";
    auto only = get_tagged_photo_ids(*db, "nobody", shown);
    ASSERT_TRUE(only);
    EXPECT_EQ(only->ids, (std::vector<std::int64_t>{11, 7}));
}
