/*
 * Runs the listing and lookup queries for photos against a tiny library and compares the answers
 * with hand-worked rows. The fixture inserts three photos before each PhotoQueries test; a test
 * may then change or add rows through exec, and reads them back through the functions under test.
 * Those functions answer with a result that holds a value or an error, so the tests often check
 * the result before looking inside. The last test starts from the bare DbTest fixture instead,
 * because it needs a library without photos.
 */
#include <chrono>
#include <future>
#include <optional>
#include <set>
#include <string_view>

#include <gtest/gtest.h>

#include "db/photo_listing.hpp"
#include "db/photo_lookup.hpp"
#include "unit/db/db_fixture.hpp"

using namespace qm::db;

namespace {

// Row order is kept, so comparing the result checks the sort as well as the selection.
std::vector<std::string> paths_of(const std::vector<ListingRow>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.path);
    return out;
}

}  // namespace

class PhotoQueries : public DbTest {
protected:
    void SetUp() override {
        DbTest::SetUp();
        // The three photos differ in every column the tests sort by, so no sort in the first table
        // of cases depends on a tie-break. /b.jpg has an empty datetime and zero dimensions but
        // the highest rating, which puts it last by date or size in descending order and last by
        // rating in ascending order.
        exec(R"(
            INSERT INTO photos (image_id, path, datetime, camera, width, height, rating, location, location_district)
            VALUES ('i1', '/a.jpg', '2024-05-01 10:00:00', 'Cam', 100, 50, 3, 'Berlin', 'Mitte'),
                   ('i2', '/b.jpg', '',                    '',    0,   0,  5, '', ''),
                   ('i3', '/c.jpg', '2023-01-01 08:00:00', '',    10,  10, 1, '', '');
        )");
    }
};

TEST_F(PhotoQueries, SortedPagesFollowTheChosenOrder) {
    struct Case {
        SortField field;
        SortDir dir;
        std::int64_t limit, offset;
        std::vector<std::string> paths;
    };
    // The last three cases fix the paging rules. A limit of -1 means no limit: descending paths
    // are /c, /b, /a, and offset 1 drops /c. A limit of 0 gives an empty page, and so does an
    // offset of 5 past the three rows; neither is an error.
    const Case cases[] = {
        {SortField::datetime, SortDir::desc, 10, 0, {"/a.jpg", "/c.jpg", "/b.jpg"}},
        {SortField::datetime, SortDir::asc, 10, 0, {"/b.jpg", "/c.jpg", "/a.jpg"}},
        {SortField::dimensions, SortDir::desc, 10, 0, {"/a.jpg", "/c.jpg", "/b.jpg"}},
        {SortField::rating, SortDir::asc, 10, 0, {"/c.jpg", "/a.jpg", "/b.jpg"}},
        {SortField::path, SortDir::desc, -1, 1, {"/b.jpg", "/a.jpg"}},
        {SortField::path, SortDir::asc, 0, 0, {}},
        {SortField::path, SortDir::asc, 10, 5, {}},
    };
    for (const auto& c : cases) {
        auto rows = list_photos_sorted(*db, c.limit, c.offset, c.field, c.dir);
        ASSERT_TRUE(rows) << rows.error().message;
        EXPECT_EQ(paths_of(*rows), c.paths);
    }
    // By file name, letter case aside, then by folder: big/shot_001 after wall/Aqua, and two
    // photos of one name in their folders' order.
    exec(R"(
        INSERT INTO photos (image_id, path) VALUES ('n1', '/lib/big/shot_001.jpg'), ('n2', '/lib/wall/Aqua.jpg'),
            ('n3', '/lib/wall/zebra.jpg'), ('n4', '/lib/a/zebra.jpg'), ('n5', 'bare.jpg');
    )");
    // Sorted by the part after the last slash: a, Aqua, b, bare, c, shot_001, zebra, zebra. b.jpg
    // precedes bare.jpg because '.' sorts before 'a', and bare.jpg has no slash, so its whole path
    // is its file name. A byte-wise sort would have put Aqua first.
    const std::vector<std::string> by_name{"/a.jpg",           "/lib/wall/Aqua.jpg", "/b.jpg",
                                           "bare.jpg",         "/c.jpg",             "/lib/big/shot_001.jpg",
                                           "/lib/a/zebra.jpg", "/lib/wall/zebra.jpg"};
    auto named = list_photos_sorted(*db, 100, 0, SortField::name, SortDir::asc);
    ASSERT_TRUE(named) << named.error().message;
    EXPECT_EQ(paths_of(*named), by_name);
    // The expected list is the exact reverse, so the two zebra.jpg rows swap as well: the folder
    // tie-break must turn with the chosen direction.
    named = list_photos_sorted(*db, 100, 0, SortField::name, SortDir::desc);
    ASSERT_TRUE(named);
    EXPECT_EQ(paths_of(*named), std::vector<std::string>(by_name.rbegin(), by_name.rend()));
    // The order is read from the file-name index, not sorted anew at every page.
    const auto plan = column("EXPLAIN QUERY PLAN SELECT path FROM photos ORDER BY substr(path, length(rtrim(path, "
                             "replace(path, '/', ''))) + 1) COLLATE NOCASE ASC, path ASC LIMIT 10",
                             3);
    // One plan step means SQLite added no temporary b-tree for the ORDER BY. The sort expression
    // strips everything after the last slash to find where the name starts: for /lib/a/zebra.jpg
    // that leaves the 7 characters of /lib/a/, so the name begins at character 8. SQLite uses an
    // expression index only when the query spells the same expression, so the two must change
    // together.
    ASSERT_EQ(plan.size(), 1u);
    EXPECT_NE(plan.front().find("idx_photos_file_name"), std::string::npos) << plan.front();
    auto rows = list_photos_sorted(*db, 1, 0, SortField::datetime, SortDir::desc);
    // The two empty strings are columns the fixture's insert never names; they read as empty text,
    // not as a failure.
    EXPECT_EQ(rows->front().meta,
              (PhotoMeta{{"2024-05-01 10:00:00", "Cam", "", "", "Berlin", "Mitte", 100, 50}, 3}));
}

TEST_F(PhotoQueries, MetaByPathsChunksAndMatchesBytes) {
    std::vector<std::string> paths;
    for (int i = 0; i < 1001; ++i) paths.push_back("/none" + std::to_string(i));
    // Five of the 1001 paths are meant to look like stored ones, yet only two entries come back.
    // /a.jpg is asked for twice, near both ends of the list, and must still give one entry; /A.jpg
    // and \c.jpg differ from stored paths by a single byte and must match nothing.
    paths[3] = "/a.jpg";
    paths[700] = "/c.jpg";
    paths[1000] = "/a.jpg";
    paths[999] = "/A.jpg";
    paths[998] = "\\c.jpg";
    auto meta = get_photo_meta_by_paths(*db, paths);
    ASSERT_TRUE(meta) << meta.error().message;
    EXPECT_EQ(meta->size(), 2u);
    EXPECT_EQ(meta->at("/c.jpg").photo.width, 10);
    // No paths asked is an empty answer, not an error.
    EXPECT_TRUE(get_photo_meta_by_paths(*db, {})->empty());
}

// Lookups share a few prepared statements of fixed widths; the slots a lookup leaves unused must
// match nothing, whatever an earlier lookup of the same width bound there.
TEST_F(PhotoQueries, LookupsOfOneWidthForgetEachOthersPaths) {
    // Fills the list up to n with paths no photo has. Numbering starts at the count already given,
    // so padding two paths to 11 adds /none2 to /none10.
    auto padded = [](std::vector<std::string> paths, std::size_t n) {
        for (std::size_t i = paths.size(); i < n; ++i) paths.push_back("/none" + std::to_string(i));
        return paths;
    };
    struct Case {
        std::vector<std::string> paths;
        std::set<std::string> found;
    };
    // The cases run in this order on one database, so a later lookup can meet the statement an
    // earlier one left behind. Reordering them changes which widths are used again.
    const Case cases[] = {
        {padded({"/a.jpg", "/b.jpg", "/c.jpg"}, 90), {"/a.jpg", "/b.jpg", "/c.jpg"}},
        {padded({"/none0", "/c.jpg"}, 11), {"/c.jpg"}},    // the width of 100 again
        {{"/b.jpg"}, {"/b.jpg"}},                            // the width of 10
        {padded({}, 10), {}},
        {padded({"/b.jpg"}, 501), {"/b.jpg"}},                // a full chunk and one more
        {{"/a.jpg", "/a.jpg"}, {"/a.jpg"}},
    };
    for (const auto& c : cases) {
        // The views borrow the strings of c.paths, which outlive the call.
        std::vector<std::string_view> views(c.paths.begin(), c.paths.end());
        std::set<std::string> found;
        // Counted apart from the set, which would hide a row delivered twice, as could happen for
        // the last case's repeated path.
        std::size_t rows = 0;
        auto read = read_listings_of_paths(*db, views, [&](const ListingRowView& row) {
            found.emplace(row.path);
            ++rows;
        });
        ASSERT_TRUE(read) << read.error().message;
        EXPECT_EQ(found, c.found) << c.paths.size() << " paths";
        EXPECT_EQ(rows, c.found.size()) << c.paths.size() << " paths";
    }
}

TEST_F(PhotoQueries, WrongColumnTypeFailsTheWholeRead) {
    // SQLite keeps the word as text, since it cannot be turned into a number. /a.jpg is still
    // readable in both reads below, yet each must answer with an error rather than with the rows
    // that were good.
    exec("UPDATE photos SET width = 'wide' WHERE path = '/c.jpg'");
    EXPECT_FALSE(list_photos_sorted(*db, -1, 0, SortField::path, SortDir::asc));
    const std::vector<std::string> paths{"/a.jpg", "/c.jpg"};
    EXPECT_FALSE(get_photo_meta_by_paths(*db, paths));
}

TEST_F(PhotoQueries, RuleConditionBindsItsValues) {
    // Placeholders take the values by position: 2 goes to the rating, "Cam" to the camera. /b.jpg
    // passes the rating with 5 but has no camera, so only /a.jpg is left.
    SqlCondition cond("rating >= ?");
    cond.append(" AND camera = ?");
    const std::vector<qm::core::SqlValue> values{std::int64_t{2}, std::string("Cam")};
    auto rows = query_photo_rows_by_sql(*db, cond, values, 0, 10);
    ASSERT_TRUE(rows) << rows.error().message;
    ASSERT_EQ(rows->size(), 1u);
    // Compared as text, so the order of the keys is fixed too, not just their values.
    EXPECT_EQ(qm::json::to_text(rows->front()),
              R"({"path":"/a.jpg","datetime":"2024-05-01 10:00:00","camera":"Cam","lens":"","gps":"","location":"Berlin","width":100,"height":50,"rating":3})");

    // Here the offset comes before the limit, the other way round from list_photos_sorted:
    // skipping 1 of 3 rows leaves 2. An empty condition selects every photo.
    auto all = query_photo_rows_by_sql(*db, SqlCondition(), {}, 1, 10);
    ASSERT_TRUE(all);
    EXPECT_EQ(all->size(), 2u);

    // Two placeholders and one value must be refused; SQLite would otherwise read the unbound one
    // as NULL and quietly match nothing.
    const std::vector<qm::core::SqlValue> one{std::int64_t{2}};
    EXPECT_FALSE(query_photo_rows_by_sql(*db, cond, one, 0, 10));
    // A value that looks like SQL stays a value.
    const std::vector<qm::core::SqlValue> hostile{std::int64_t{0}, std::string("x' OR '1'='1")};
    auto none = query_photo_rows_by_sql(*db, cond, hostile, 0, 10);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
}

// The counts the window asks at every page load answer while a batch's write (or a start-up
// pass) holds the main connection.
TEST_F(PhotoQueries, CountsDoNotWaitForTheMainConnection) {
    // Held in an optional so that the lock can be given back in the middle of the test.
    std::optional main{db->lock_connection()};
    ASSERT_TRUE(*main);
    // launch::async forces a second thread; a deferred task would run only at get() and never show
    // as ready. A failed count turns into -1, which cannot equal the expected 3.
    auto counts = std::async(std::launch::async, [this] {
        return std::pair{count_all_photos(*db).value_or(-1), library_counts(*db).value_or(LibraryCounts{}).photos};
    });
    // Recorded before the lock is released, since afterwards the counts finish either way. The 30
    // seconds are only a ceiling: the wait ends as soon as the answer is there.
    const bool answered = counts.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    main.reset();  // a count that waited ends now rather than hanging the test
    EXPECT_TRUE(answered) << "a count waited for the main connection";
    EXPECT_EQ(counts.get(), (std::pair<std::int64_t, std::int64_t>{3, 3}));
}

TEST_F(PhotoQueries, Lookups) {
    exec("UPDATE photos SET mtime = 7 WHERE path = '/a.jpg'");  // stored as an integer
    exec("UPDATE photos SET has_embedding = 1 WHERE path <> '/b.jpg'");
    // /zz.jpg gets a rotation but no photo row, for the display size lookup below.
    exec("INSERT INTO favorites VALUES ('/a.jpg'); INSERT INTO rotations VALUES ('/c.jpg', 90), ('/zz.jpg', 180)");
    exec("UPDATE photos SET gps = '1,2', gps_inferred = '9,9' WHERE path = '/a.jpg'");
    exec("UPDATE photos SET gps_inferred = '3,4' WHERE path = '/c.jpg'");

    auto mtimes = get_path_mtime_map(*db);
    ASSERT_TRUE(mtimes);
    EXPECT_EQ(mtimes->at("/a.jpg"), 7.0);
    EXPECT_EQ(get_all_image_ids(*db)->size(), 3u);
    // Three photos, two with has_embedding set (all but /b.jpg), one favorite.
    EXPECT_EQ(*library_counts(*db), (LibraryCounts{3, 2, 1}));
    EXPECT_EQ(*count_all_photos(*db), 3);

    // The outer dereference takes the result, the inner one the optional inside it. A photo
    // without a rotation row reads as 0 degrees; a rotation without a photo, as for /zz.jpg, gives
    // an empty optional and not an error.
    EXPECT_EQ(**get_display_size_info(*db, "/a.jpg"), (DisplaySizeInfo{100, 50, 0}));
    EXPECT_EQ(**get_display_size_info(*db, "/c.jpg"), (DisplaySizeInfo{10, 10, 90}));
    EXPECT_FALSE(get_display_size_info(*db, "/zz.jpg")->has_value());

    auto gps = get_effective_gps(*db);
    ASSERT_TRUE(gps);
    // Sorted here so that the test does not depend on the order the query returns.
    std::sort(gps->begin(), gps->end(), [](auto& a, auto& b) { return a.path < b.path; });
    // /a.jpg has both positions and its own gps wins over the inferred one; /c.jpg falls back to
    // the inferred one; /b.jpg has neither and is left out.
    EXPECT_EQ(*gps, (std::vector<EffectiveGps>{{"/a.jpg", "1,2", "Berlin", "Mitte"}, {"/c.jpg", "3,4", "", ""}}));

    auto dated = get_dated_paths(*db);
    ASSERT_TRUE(dated);
    EXPECT_EQ(dated->size(), 2u);
    EXPECT_FALSE(dated->contains("/b.jpg"));
}

TEST_F(DbTest, LookupsOfAnEmptyLibrary) {
    EXPECT_TRUE(get_path_mtime_map(*db)->empty());
    EXPECT_TRUE(get_all_image_ids(*db)->empty());
    EXPECT_EQ(*library_counts(*db), (LibraryCounts{0, 0, 0}));
    EXPECT_TRUE(get_effective_gps(*db)->empty());
    EXPECT_TRUE(get_dated_paths(*db)->empty());
    // A word where a time belongs must fail the whole map. Only the start of the message is
    // compared, which names the function; what follows is left open.
    exec("INSERT INTO photos (image_id, path, mtime) VALUES ('x', 'y', 'soon')");
    auto bad = get_path_mtime_map(*db);
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().message.starts_with("get_path_mtime_map 行读取失败: ")) << bad.error().message;
}
