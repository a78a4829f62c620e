/*
 * Checks the tree of cities and their districts with photo counts, first from stored photos and
 * then from hand-made counts passed to the function that builds the tree.
 */
#include "db/location_tree.hpp"

#include <gtest/gtest.h>

#include "unit/db/browse_fixture.hpp"

using namespace qm::db;
using qm::CityCount;
using qm::DistrictCount;

TEST_F(BrowseTest, LocationTreeCountsCitiesAndTheirDistricts) {
    photo("/1", "", "Kyoto", "Gion");
    photo("/2", "", "Kyoto", "Gion");
    photo("/3", "", "Kyoto", "Arashiyama");
    photo("/4", "", "Kyoto", "");            // in the city's count only
    photo("/5", "", "Berlin", "");           // a city without districts
    photo("/6", "", "", "Mitte");            // no city: nowhere
    photo("/7", "", "kyoto", "gion");        // case makes another city
    photo("/8", "", "Zürich", "Altstadt");
    auto tree = location_tree(*db);
    ASSERT_TRUE(tree) << tree.error().message;
    // Both levels are in byte order, so "Zürich" comes before "kyoto". Kyoto's 4 is more than its
    // districts' sum of 3 because one photo names no district.
    const std::vector<CityCount> expected{
        {"Berlin", 1, {}},
        {"Kyoto", 4, {{"Arashiyama", 1}, {"Gion", 2}}},
        {"Zürich", 1, {{"Altstadt", 1}}},
        {"kyoto", 1, {{"gion", 1}}},
    };
    EXPECT_EQ(*tree, expected);
    EXPECT_EQ(qm::json::to_text((*tree)[1]), R"({"city":"Kyoto","count":4,"districts":[{"name":"Arashiyama","count":1},{"name":"Gion","count":2}]})");
}

TEST_F(BrowseTest, LocationTreeOfAnEmptyLibraryIsEmpty) {
    auto tree = location_tree(*db);
    ASSERT_TRUE(tree) << tree.error().message;
    EXPECT_TRUE(tree->empty());
}

TEST(BuildLocationTree, UsesOnlyCitiesThatHaveACount) {
    // Both inputs are out of order to show that the result is sorted. "A" has no districts and
    // gets an empty list, while "Gone" has districts but no city count and is dropped.
    CityCounts cities{{"B", 3}, {"A", 2}};
    DistrictCounts districts{{"B", {{"y", 1}, {"x", 2}}}, {"Gone", {{"z", 9}}}};
    const std::vector<CityCount> expected{{"A", 2, {}}, {"B", 3, {{"x", 2}, {"y", 1}}}};
    EXPECT_EQ(build_location_tree(std::move(cities), std::move(districts)), expected);
}
