/*
 * Checks smart albums, stored rules that select photos, by calling the service against the
 * fixture's database and reading rows back with plain SQL. The tests follow an album from creation
 * through listing, paging and deletion, then cover the presets seeded at start-up. Rules travel as
 * JSON text: creating or previewing parses them first, and a page parses the stored text again.
 * Reading a page can also write, because a first page fills an empty cover, so the order of calls
 * matters in those tests. The last test needs no database and checks only how a page's sort order
 * is chosen.
 */
#include "service/albums/smart_albums.hpp"

#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "db/smart_album_rows.hpp"
#include "records/json_codec.hpp"
#include "unit/db/db_fixture.hpp"

using namespace qm;
using namespace qm::service;

namespace {

// Each helper turns a result into one string, so a table of cases can compare total, paging flag,
// paths or error in a single step.
class SmartAlbums : public DbTest {
protected:
    // Five photos, newest last by path number; p4 and p5 rated 5.
    void add_photos() {
        // The date is built by appending one digit to "2024-01-0", so the loop can't go past 9
        // without producing a malformed day.
        for (int i = 1; i <= 5; ++i)
            add_photo("/lib/p" + std::to_string(i) + ".jpg", ", datetime, rating",
                      ", '2024-01-0" + std::to_string(i) + " 10:00:00', " + (i >= 4 ? "5" : "0"));
    }
    // Gives for instance "5 more: /lib/p3.jpg /lib/p2.jpg": the total of all matches, whether rows
    // remain after this page, then the paths in page order. A failure becomes "error: " plus its
    // message, so it can't be mistaken for an empty page.
    std::string page_text(const std::string& id, std::uint64_t offset, std::uint64_t limit) {
        auto page = get_smart_album_photos(db.get(), id, offset, limit);
        if (!page) return "error: " + page.error().message;
        std::string out = std::to_string(page->total) + (page->hasMore ? " more:" : " end:");
        for (const auto& p : page->photos) out += " " + p.path;
        return out;
    }
    // Reads the column directly, since asking the service for a page could itself set the cover.
    std::string cover(const std::string& id) { return scalar("SELECT cover FROM smart_albums WHERE id = '" + id + "'"); }
};

// Leaves out match_all, which the parser accepts; a missing "conditions" key, in contrast, is an
// error.
constexpr const char* kAll = R"({"conditions":[]})";
constexpr const char* kFive = R"({"conditions":[{"type":"rating_min","value":5}]})";

}  // namespace

TEST_F(SmartAlbums, ErrorsComeInTheirOrderAndStoreNothing) {
    struct Case { std::string got; std::string want; const char* why; };
    // Flattens results of different value types to "ok" or the message, so that one table can hold
    // them all.
    auto err = [](const auto& r) { return r ? std::string("ok") : r.error().message; };
    // The calls run while this array is built, from top to bottom. The first two cases differ only
    // in their JSON: with no database in either, the broken rule is reported first and the valid
    // one gets as far as the database check.
    const Case cases[] = {
        {err(create_smart_album(nullptr, "x", "{", "")), "规则 JSON 无效: ", "bad JSON before the missing database"},
        {err(create_smart_album(nullptr, "x", kAll, "")), "数据库未初始化", "no database"},
        {err(create_smart_album(db.get(), "x", R"({"conditions":[]} x)", "")), "规则 JSON 无效: ", "trailing text"},
        {err(create_smart_album(db.get(), "x", R"({"conditions":[{"type":"unrated"}]})", "")), "规则 JSON 无效: ",
         "unknown condition"},
        {err(preview_smart_album(db.get(), R"({"match_all":true})")), "规则 JSON 无效: ", "conditions missing"},
        {err(preview_smart_album(nullptr, kAll)), "数据库未初始化", "preview without a database"},
        {err(get_smart_albums(nullptr)), "数据库未初始化", "list without a database"},
        {err(delete_smart_album(nullptr, "x")), "数据库未初始化", "delete without a database"},
        {err(get_smart_album_photos(db.get(), "nope", 0, 10)), "智能相册不存在", "unknown id"},
        {err(delete_smart_album(db.get(), "nope")), "ok", "deleting an unknown id is no error"},
    };
    // Compares only the leading part, because the parser's own detail follows the fixed "规则 JSON
    // 无效: " text.
    for (const auto& c : cases) EXPECT_EQ(c.got.substr(0, c.want.size()), c.want) << c.why << ": " << c.got;
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM smart_albums"), "0");
}

TEST_F(SmartAlbums, DatabaseFailuresCarryTheirTextOnce) {
    // This album has to be stored before the triggers exist. SQLite fires delete triggers per row,
    // so without a row to delete the second trigger would never raise.
    auto id = create_smart_album(db.get(), "kept", kAll, "");
    ASSERT_TRUE(id);
    exec(R"(CREATE TRIGGER no_new_albums BEFORE INSERT ON smart_albums BEGIN SELECT RAISE(ABORT, 'read-only'); END;
            CREATE TRIGGER no_gone_albums BEFORE DELETE ON smart_albums BEGIN SELECT RAISE(ABORT, 'read-only'); END;)");
    auto made = create_smart_album(db.get(), "x", kAll, "");
    ASSERT_FALSE(made);
    // Full equality, not a prefix match, is what shows that the SQLite text appears once and that
    // nothing is wrapped around it twice.
    EXPECT_EQ(made.error().message, "create_smart_album 失败: read-only");
    auto gone = delete_smart_album(db.get(), *id);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().message, "delete_smart_album 失败: read-only");
}

TEST_F(SmartAlbums, CreateStoresTheTextAsGivenAndListsNewestFirst) {
    // The spaces are deliberate: parsing and writing the rule out again would lose them, and the
    // comparison below would notice.
    const std::string rule = R"({ "conditions" : [ ] })";
    auto a = create_smart_album(db.get(), "同名", rule, "");
    auto b = create_smart_album(db.get(), "同名", kFive, "star");
    ASSERT_TRUE(a && b);
    // Names need not be unique; the id alone tells two albums apart.
    EXPECT_NE(*a, *b);
    auto list = get_smart_albums(db.get());
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[0].id, *b);
    EXPECT_EQ((*list)[1].rule_json, rule) << "not re-serialised";
    EXPECT_EQ((*list)[1].icon, "");
    EXPECT_EQ(scalar("SELECT is_preset FROM smart_albums WHERE id = '" + *a + "'"), "0");
    ASSERT_TRUE(delete_smart_album(db.get(), *a));
    EXPECT_EQ(get_smart_albums(db.get())->size(), 1u);
}

TEST_F(SmartAlbums, PagesCountAndSetTheCoverOnce) {
    add_photos();
    auto id = create_smart_album(db.get(), "all", kAll, "");
    ASSERT_TRUE(id);
    struct Case { std::uint64_t offset, limit; std::string want; const char* why; };
    // With five photos, offset 2 and limit 2 return rows three and four and leave one, hence
    // "more". Adding the two UINT64_MAX bounds would wrap around, yet the page has to come back
    // empty and at its end. Limit 0 returns nothing but still reports the rows after offset 1.
    const Case first_pass[] = {
        {2, 2, "5 more: /lib/p3.jpg /lib/p2.jpg", "page two first"},
        {5, 10, "5 end:", "offset at total"},
        {UINT64_MAX, UINT64_MAX, "5 end:", "offsets beyond any row"},
        {1, 0, "5 more:", "limit 0 with rows left"},
    };
    for (const auto& c : first_pass) EXPECT_EQ(page_text(*id, c.offset, c.limit), c.want) << c.why;
    // Must be checked before any call with offset 0, because that call writes the cover.
    EXPECT_EQ(cover(*id), "") << "only a first page sets the cover";
    EXPECT_EQ(page_text(*id, 0, 2), "5 more: /lib/p5.jpg /lib/p4.jpg");
    EXPECT_EQ(cover(*id), "/lib/p5.jpg");
    // Moves the oldest photo to the front, so that the page order changes while the stored cover
    // should not follow it.
    exec("UPDATE photos SET datetime = '2030-01-01 00:00:00' WHERE path = '/lib/p1.jpg'");
    EXPECT_EQ(page_text(*id, 0, 1), "5 more: /lib/p1.jpg");
    EXPECT_EQ(cover(*id), "/lib/p5.jpg") << "a cover once set stays";
    EXPECT_EQ(*preview_smart_album(db.get(), kAll), 5u) << "empty conditions match every photo";
    EXPECT_EQ(*preview_smart_album(db.get(), kFive), 2u);
    // Written by SQL because create would reject this text. The message differs from the one
    // create gives, which separates a bad stored rule from bad input.
    exec("UPDATE smart_albums SET rule_json = 'garbage' WHERE id = '" + *id + "'");
    EXPECT_TRUE(page_text(*id, 0, 1).starts_with("error: 规则解析失败: ")) << "a stored rule that no longer reads";
}

TEST_F(SmartAlbums, PresetsSeedOnceIntoAnEmptyTable) {
    seed_preset_smart_albums(nullptr);  // no database: nothing, no crash
    seed_preset_smart_albums(db.get());
    seed_preset_smart_albums(db.get());
    // Sorting by created_at alone fixes the order in which the presets are dated; the service's
    // listing further down is the exact reverse.
    EXPECT_EQ(column("SELECT name || '|' || icon || '|' || is_preset || '|' || cover FROM smart_albums ORDER BY created_at"),
              (std::vector<std::string>{"最近 30 天|clock|1|", "收藏|heart|1|", "高分照片|star|1|", "未评分|circle|1|"}));
    // Seeded rules are stored in compact form with match_all written out, and the comparison is on
    // text, so a change in key order would fail here.
    EXPECT_EQ(scalar("SELECT rule_json FROM smart_albums WHERE name = '高分照片'"),
              R"({"conditions":[{"type":"rating_min","value":4}],"match_all":true})");
    std::vector<std::string> names;
    // The result is kept in a named variable because looping over a dereferenced temporary would
    // leave the loop reading a destroyed vector.
    const auto listed = get_smart_albums(db.get());
    for (const auto& a : *listed) names.push_back(a.name);
    EXPECT_EQ(names, (std::vector<std::string>{"未评分", "高分照片", "收藏", "最近 30 天"})) << "newest first";
    // The fixed 4 is the UUID version digit, and [89ab] is the variant digit at the start of the
    // fourth group.
    const std::regex v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    std::set<std::string> ids;
    for (const auto& id : column("SELECT id FROM smart_albums")) {
        EXPECT_TRUE(std::regex_match(id, v4)) << id;
        ids.insert(id);
    }
    EXPECT_EQ(ids.size(), 4u);
    // Deleting every album brings the presets back at the next start; deleting some does not.
    exec("DELETE FROM smart_albums WHERE name = '收藏'");
    // Three rows remain, so the table isn't empty and the deleted preset stays deleted.
    seed_preset_smart_albums(db.get());
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM smart_albums"), "3");
    exec("DELETE FROM smart_albums");
    seed_preset_smart_albums(db.get());
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM smart_albums"), "4");
}

// The unrated preset first stored "at least 0 stars", which lists every photo. Its stored rows
// are given the rating-0 rule at the next start, once; a user's own album with that rule, and a
// preset holding another rule, keep theirs. Its photos are then the unrated ones.
TEST_F(SmartAlbums, TheUnratedPresetListsUnratedPhotosAndItsOldRuleIsMendedOnce) {
    const std::string old_rule = R"({"conditions":[{"type":"rating_min","value":0}],"match_all":true})";
    // Three rows separate the conditions for mending: p is a preset with the old rule, u has the
    // same rule but is_preset 0, and q is a preset with a different rule. Only p may change.
    exec("INSERT INTO smart_albums (id, name, icon, rule_json, cover, created_at, is_preset) VALUES "
         "('p', '未评分', 'circle', '" + old_rule + "', '/lib/p5.jpg', 1, 1), "
         "('u', 'mine', 'sparkles', '" + old_rule + "', '', 2, 0), "
         "('q', '高分照片', 'star', '{\"conditions\":[{\"type\":\"rating_min\",\"value\":4}],\"match_all\":true}', '', 3, 1)");
    add_photos();
    // Two rounds stand for two starts; the second must leave the mended row as it is. The table
    // already has rows, so no presets are added either, and the query below finds exactly these
    // three.
    for (int start = 0; start < 2; ++start) seed_preset_smart_albums(db.get());
    const std::string unrated = R"({"conditions":[{"type":"rating_max","value":0}],"match_all":true})";
    EXPECT_EQ(column("SELECT id || '|' || rule_json || '|' || cover FROM smart_albums ORDER BY id"),
              (std::vector<std::string>{"p|" + unrated + "|",
                                        "q|" R"({"conditions":[{"type":"rating_min","value":4}],"match_all":true})" "|",
                                        "u|" + old_rule + "|"}))
        << "the preset mended (its old cover dropped), the others kept";
    // Photos p1 to p3 have rating 0, so a maximum of 0 keeps them and drops the two rated 5.
    EXPECT_EQ(page_text("p", 0, 10), "3 end: /lib/p3.jpg /lib/p2.jpg /lib/p1.jpg") << "the rated photos are not listed";
    EXPECT_EQ(*preview_smart_album(db.get(), old_rule), 5u) << "the user's own rule still reads as it did";
}

// Seeding depends on the table having any row at all, not on whether a preset is among them.
TEST_F(SmartAlbums, AUserAlbumKeepsThePresetsOut) {
    ASSERT_TRUE(create_smart_album(db.get(), "mine", kAll, ""));
    seed_preset_smart_albums(db.get());
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM smart_albums"), "1");
}

// A page is read by walking the date index while that finds it soon, else by sorting the matches;
// pages read either way join up into one newest-first order, equal dates newest row first.
TEST_F(SmartAlbums, PagesOfSparseMatchesJoinUpWhicheverWayTheyAreRead) {
    // The 25,000 photos share only seven distinct times, so nearly every comparison is a tie that
    // the row id has to settle. Numbers 14, 21, 7000 and 24997 are multiples of 7 and fall on
    // second 0, while 3 falls on second 3 and comes first.
    exec("WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < 25000) "
         "INSERT INTO photos (image_id, path, datetime) SELECT 'id' || i, '/bulk/' || i, "
         "printf('2020-01-01 00:00:%02d', i % 7) FROM k");
    // Five favourites, four of them taken in the same second.
    exec("INSERT INTO favorites (path) VALUES ('/bulk/14'), ('/bulk/21'), ('/bulk/7000'), ('/bulk/24997'), ('/bulk/3')");
    auto id = create_smart_album(db.get(), "fav", R"({"conditions":[{"type":"favorite"}]})", "");
    ASSERT_TRUE(id);
    std::string want = "5";
    // The expected order comes from a separate query with both sort keys spelled out, independent
    // of how the service reads its pages.
    for (const auto& p : column("SELECT path FROM photos WHERE path IN (SELECT path FROM favorites) "
                                "ORDER BY datetime DESC, id DESC"))
        want += " " + p;
    std::string paged = "5";
    // By the 20,000-photo limit checked in the PageOrder test, single-photo pages fall on both
    // sides: reaching offset 3 takes about 4 × 25,000 / 5 = 20,000 lookups, and offset 4 about
    // 25,000. A differing tie order would repeat or skip a photo where the two ways meet.
    for (std::uint64_t offset = 0; offset < 5; ++offset) {
        auto page = get_smart_album_photos(db.get(), *id, offset, 1);
        ASSERT_TRUE(page) << page.error().message;
        ASSERT_EQ(page->photos.size(), 1u) << offset;
        EXPECT_EQ(page->hasMore, offset < 4) << offset;
        paged += " " + page->photos.front().path;
    }
    EXPECT_EQ(paged, want);
    // Drops the leading "5" from the expected text, since the page text starts with its own total.
    EXPECT_EQ(page_text(*id, 0, 10), "5 end:" + want.substr(1));
}

TEST(PageOrder, WalksTheDateIndexOnlyWhileThatFindsThePageSoon) {
    const auto rule = [](const char* text) { return *parse_smart_album_rule(text); };
    const std::string walk = " ORDER BY datetime DESC";
    // In SQLite the unary plus keeps the date index from serving the sort, which forces the
    // matches to be collected and sorted. The id is then needed to order equal dates.
    const std::string sort = " ORDER BY +datetime DESC, id DESC";
    struct Case { const char* rule; std::uint64_t offset, limit, matches, photos; std::string want; const char* why; };
    // The estimate is (offset + limit) × photos / matches. For 6,000 matches that is 120 ×
    // 1,000,000 / 6,000 = 20,000 lookups, still a walk; 5,999 matches push it just over. Beyond
    // that limit a walk still wins if it looks up fewer photos than there are matches: 50,120
    // against 1,000,000 walks, but 400,120 × 2 = 800,240 against 500,000 sorts.
    const Case cases[] = {
        {kFive, 0, 120, 500'000, 1'000'000, walk, "dense matches fill a page at once"},
        {kFive, 0, 120, 6'000, 1'000'000, walk, "20,000 photos looked up at most"},
        {kFive, 0, 120, 5'999, 1'000'000, sort, "a little sparser: sorted"},
        {kFive, 1'200, 120, 500'000, 1'000'000, walk, "a deeper page of dense matches"},
        {kAll, 50'000, 120, 1'000'000, 1'000'000, walk, "far into every photo: fewer looked up than a sort reads"},
        {kFive, 400'000, 120, 500'000, 1'000'000, sort, "a walk past more photos than there are matches"},
        {kFive, 0, 120, 0, 1'000'000, sort, "no match: a walk would read the whole index"},
        {kFive, UINT64_MAX, UINT64_MAX, 1, 1'000'000, sort, "bounds beyond any row"},
        {R"({"conditions":[{"type":"relative_date","days":30},{"type":"favorite"}]})", 0, 120, 1, 1'000'000, walk,
         "a date condition narrows the walk"},
        {R"({"conditions":[{"type":"camera","model":"X"},{"type":"favorite"}],"match_all":false})", 0, 120, 1,
         1'000'000, sort, "either condition: nothing narrows the walk"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(std::string(page_order(rule(c.rule), c.offset, c.limit, c.matches, c.photos).text()), c.want) << c.why;
}
