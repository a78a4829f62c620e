/*
 * Exercises the filter candidates twice: end to end, from seeded photo rows to the exact JSON
 * text, and with two injected readers, cameras first and places second, to pin what a failed read
 * does to the one after it.
 */
#include "service/search/filter_candidates.hpp"

#include <gtest/gtest.h>

#include "records/json_codec.hpp"
#include "unit/db/db_fixture.hpp"

using namespace qm;

namespace {

std::string collect(db::LibraryDatabase& db) {
    auto r = service::library_filter_candidates(db);
    // An error becomes text, so a failed query shows up as a mismatch carrying its message.
    if (!r) return "error: " + r.error().message;
    return json::to_text(*r);
}

}  // namespace

TEST_F(DbTest, FilterCandidatesFromTheLibrary) {
    EXPECT_EQ(collect(*db), R"({"cameras":[],"locations":[],"locationTree":[]})") << "an empty library";
    exec(R"(
        INSERT INTO photos (image_id, path, camera, location, location_district) VALUES
            ('1', '/1', 'canon', 'A', 'X'), ('2', '/2', 'Canon', 'A', ''), ('3', '/3', '', 'B', ''),
            ('4', '/4', 'Canon', '', 'Y');
    )");
    // 'C' (0x43) sorts before 'c' (0x63), and the two spellings stay separate cameras. Photo 4's
    // district Y has no city, so the tree leaves it out.
    EXPECT_EQ(collect(*db),
              R"({"cameras":["Canon","canon"],"locations":["A","B"],"locationTree":[{"city":"A","count":2,"districts":[{"name":"X","count":1}]},{"city":"B","count":1,"districts":[]}]})")
        << "byte order, no empty camera, a city counts photos without a district too";

    bool tree_read = false;
    auto failed = service::collect_filter_candidates(
        {[] { return Result<std::vector<std::string>>(fail_text("query filter_candidates 失败: locked")); },
         [&tree_read] {
             tree_read = true;
             return Result<std::vector<CityCount>>(std::vector<CityCount>{});
         }});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "query filter_candidates 失败: locked");
    EXPECT_FALSE(tree_read) << "a camera failure stops before the place queries";
}
