/*
 * Checks how photo rows become search results and how lists are trimmed by similarity and by age.
 * Rows arrive through a map looked up by path, as listing rows, or as row views, and each of these
 * has its own rule for when a value is absent and when it is just empty. Results are compared as
 * JSON text, which tells null, an empty text and 0 apart and also fixes the key order.
 */
#include "service/search/result_lists.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "core/clock.hpp"
#include "records/json_codec.hpp"

using namespace qm;
using namespace qm::service;

namespace {

// Lens and gps stay unset, so they show whether an unset text comes out as null or as an empty
// text. Height and rating are fixed and must pass through unchanged.
db::PhotoMeta meta_with(std::string camera, std::string district, std::int32_t width) {
    db::PhotoMeta m;
    m.photo.datetime = "2024-01-02 03:04:05";
    m.photo.camera = std::move(camera);
    m.photo.location = "杭州";
    m.photo.location_district = std::move(district);
    m.photo.width = width;
    m.photo.height = 10;
    m.rating = 2;
    return m;
}

// Fills both place fields on purpose: the filter test can only see them cleared if they were there
// before.
SearchResult scored(std::string path, double similarity) {
    SearchResult r;
    r.path = std::move(path);
    r.similarity = similarity;
    r.meta.location = "杭州";
    r.meta.location_district = "西湖区";
    return r;
}

}  // namespace

TEST(ResultLists, PathsAndRowsBecomeResults) {
    const std::unordered_map<std::string, db::PhotoMeta> meta{{"/a.jpg", meta_with("", "西湖区", 0)},
                                                              {"/b.jpg", meta_with("Cam", "", 640)}};
    // The order must come from the list of paths, since an unordered map has none to offer. Four
    // paths over two rows give four results, so positions still match the request.
    auto results = paths_to_results({"/b.jpg", "/missing.jpg", "/a.jpg", "/b.jpg"}, meta);
    ASSERT_EQ(results.size(), 4u);
    struct Case { std::size_t i; const char* want; const char* why; };
    const Case cases[] = {
        {0, R"({"path":"/b.jpg","similarity":1.0,"datetime":"2024-01-02 03:04:05","camera":"Cam","lens":null,"gps":null,"location":"杭州","location_district":null,"width":640,"height":10,"rating":2})",
         "empty texts are absent"},
        {1, R"({"path":"/missing.jpg","similarity":1.0,"datetime":null,"camera":null,"lens":null,"gps":null,"location":null,"location_district":null,"width":null,"height":null,"rating":null})",
         "a path without a row keeps its place"},
        {2, R"({"path":"/a.jpg","similarity":1.0,"datetime":"2024-01-02 03:04:05","camera":null,"lens":null,"gps":null,"location":"杭州","location_district":"西湖区","width":0,"height":10,"rating":2})",
         "a width of 0 stays present"},
        {3, R"({"path":"/b.jpg","similarity":1.0,"datetime":"2024-01-02 03:04:05","camera":"Cam","lens":null,"gps":null,"location":"杭州","location_district":null,"width":640,"height":10,"rating":2})",
         "repeated paths repeat"},
    };
    for (const auto& c : cases) EXPECT_EQ(json::to_text(results[c.i]), c.want) << c.why;

    // The width of -5 must come out as 0 while the empty camera stays an empty text; the lookup
    // above turns the same empty camera into null.
    auto rows = rows_to_results({db::ListingRow{"/a.jpg", meta_with("", "", -5)},
                                 db::ListingRow{"/b.jpg", meta_with("Cam", "西湖区", 640)}});
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(json::to_text(rows[0]),
              R"({"path":"/a.jpg","similarity":1.0,"datetime":"2024-01-02 03:04:05","camera":"","lens":"","gps":"","location":"杭州","location_district":null,"width":0,"height":10,"rating":2})")
        << "listing rows keep empty texts; only the district becomes absent";
    EXPECT_EQ(json::to_text(rows[1]),
              R"({"path":"/b.jpg","similarity":1.0,"datetime":"2024-01-02 03:04:05","camera":"Cam","lens":"","gps":"","location":"杭州","location_district":"西湖区","width":640,"height":10,"rating":2})")
        << "a district is kept when there is one";
}

TEST(ResultLists, SimilarityThresholdClearsPlaces) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The limit itself passes and 0.19999 does not. NaN compares false with every number, so a
    // filter written as "drop when below 0.2" would keep it; the condition must be one that a
    // value has to meet to stay.
    auto kept = filter_by_similarity({scored("/exact", 0.2), scored("/below", 0.19999), scored("/nan", nan),
                                      scored("/top", 0.9), scored("/inf", std::numeric_limits<double>::infinity())});
    std::vector<std::string> paths;
    for (const auto& r : kept) {
        paths.push_back(r.path);
        EXPECT_FALSE(r.meta.location.has_value()) << r.path;
        EXPECT_FALSE(r.meta.location_district.has_value()) << r.path;
    }
    EXPECT_EQ(paths, (std::vector<std::string>{"/exact", "/top", "/inf"}));
}

TEST(ResultLists, RecentEntriesExpireAtThirtySeconds) {
    struct Entry { int id; core::Clock::time_point stored; };
    core::ManualClock clock;
    const auto now = clock.now();
    using std::chrono::milliseconds;
    // The ages are 30,000, 29,999, -5,000, 30,000.999 and 0 ms. The fourth goes whether it is
    // compared exactly or cut to whole milliseconds first, because 30,000 is already too old. The
    // third is negative and must not be taken for a huge age.
    std::vector<Entry> entries{{1, now - milliseconds(30'000)}, {2, now - milliseconds(29'999)},
                               {3, now + milliseconds(5'000)}, {4, now - std::chrono::microseconds(30'000'999)},
                               {5, now}};
    prune_recent_searches(entries, now);
    std::vector<int> ids;
    for (const auto& e : entries) ids.push_back(e.id);
    EXPECT_EQ(ids, (std::vector<int>{2, 3, 5})) << "30,000 ms goes, 29,999 stays, a later stamp counts as new";
}

TEST(ResultLists, RowsInPlaceTakeTheirPresence) {
    // The path is too long for a string's built-in buffer in the usual libraries, so moving this
    // result hands over heap memory, which a short path would not exercise.
    const db::ListingRowView sparse{"/photos/2014/march/a-path-longer-than-small-strings.jpg", "2014-03-05 06:07:08",
                                    "", "L", "", "杭州", "", -3, 0, 0};
    const db::ListingRowView full{"/b.jpg", "2014-03-05 06:07:08", "C", "L", "g", "杭州", "西湖区", 640, 480, 3};
    struct Case { const db::ListingRowView* row; MetaPresence presence; const char* want; const char* why; };
    // One sparse row is read under three rules. Its camera is empty under listing and null under
    // the other two; its height of 0 is kept by listing and lookup but null under composite. Its
    // district is null under all three.
    const Case cases[] = {
        {&sparse, MetaPresence::listing,
         R"({"path":"/photos/2014/march/a-path-longer-than-small-strings.jpg","similarity":0.5,"datetime":"2014-03-05 06:07:08","camera":"","lens":"L","gps":"","location":"杭州","location_district":null,"width":0,"height":0,"rating":0})",
         "a listing keeps empty texts but not an empty district; a negative width is 0"},
        {&sparse, MetaPresence::lookup,
         R"({"path":"/photos/2014/march/a-path-longer-than-small-strings.jpg","similarity":0.5,"datetime":"2014-03-05 06:07:08","camera":null,"lens":"L","gps":null,"location":"杭州","location_district":null,"width":0,"height":0,"rating":0})",
         "a lookup drops empty texts and keeps zeros"},
        {&sparse, MetaPresence::composite,
         R"({"path":"/photos/2014/march/a-path-longer-than-small-strings.jpg","similarity":0.5,"datetime":"2014-03-05 06:07:08","camera":null,"lens":"L","gps":null,"location":"杭州","location_district":null,"width":null,"height":null,"rating":null})",
         "composite drops empty texts and values of 0 or less"},
        {&full, MetaPresence::listing,
         R"({"path":"/b.jpg","similarity":0.5,"datetime":"2014-03-05 06:07:08","camera":"C","lens":"L","gps":"g","location":"杭州","location_district":"西湖区","width":640,"height":480,"rating":3})",
         "a full row is whole in a listing"},
        {&full, MetaPresence::composite,
         R"({"path":"/b.jpg","similarity":0.5,"datetime":"2014-03-05 06:07:08","camera":"C","lens":"L","gps":"g","location":"杭州","location_district":"西湖区","width":640,"height":480,"rating":3})",
         "and in composite"},
    };
    std::vector<SearchResult> appended;  // grows a result at a time, moving the ones before
    for (const auto& c : cases) append_result(appended, *c.row, 0.5, c.presence);
    ASSERT_EQ(appended.size(), std::size(cases));
    // Compared only after the last append, so a result damaged while the vector grew would show
    // here. Each case is built in four ways that must agree: appended, returned by value, viewed
    // in place, and made from that view.
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(json::to_text(appended[i]), cases[i].want) << cases[i].why;
        EXPECT_EQ(appended[i], result_from_view(*cases[i].row, 0.5, cases[i].presence)) << cases[i].why;
        const SearchResultView in_place = result_view(*cases[i].row, 0.5, cases[i].presence);
        EXPECT_EQ(json::to_text(in_place), cases[i].want) << "in place: " << cases[i].why;
        EXPECT_EQ(result_of(in_place), appended[i]) << "in place: " << cases[i].why;
    }
}
