/*
 * Exercises the storing, suggesting, upkeep and clearing of behaviour events on the fixture's
 * database. Events that pass the list of allowed names become rows in behavior_events; maintenance
 * turns them into behavior_facts, notes its time in app_kv and removes old rows. The tests call
 * the service functions and then look at the tables with plain SQL. Most pass a fixed time, but
 * the suggestion test uses the real clock because suggest_from_behavior takes no time argument.
 */
#include <gtest/gtest.h>

#include "db/behaviour_events.hpp"
#include "service/usage/behaviour_records.hpp"
#include "unit/db/browse_fixture.hpp"

using namespace qm;
using namespace qm::service;

namespace {

// Milliseconds since the Unix epoch, the same unit as kBehaviourDay, which is 24 * 60 * 60 * 1000.
constexpr std::int64_t kBehaviourNow = 1'750'000'000'000;
constexpr std::int64_t kBehaviourDay = 86'400'000;

// Without ts the event has no time of its own, and the store gives it the now it was called with.
BehaviorEventIn behaviour_in(std::string event, std::string target = "", json::Value detail = nullptr,
                   std::optional<std::int64_t> ts = std::nullopt) {
    return {std::move(event), std::move(target), std::move(detail), ts};
}

}  // namespace

class BehaviourRecords : public BrowseTest {};

TEST_F(BehaviourRecords, OnlyWhitelistedEventsAreStoredWithTheirDetailText) {
    // Four of the six are stored. Search_Query differs in case and window_open is not an allowed
    // name; both are dropped without failing the batch or counting in the result.
    const std::vector<BehaviorEventIn> batch{
        behaviour_in("search_query", "cat", json::Value{{"resultCount", 2}, {"a", true}}, 5),
        behaviour_in("Search_Query", "case differs"),
        behaviour_in("rating_set", "/a.jpg", json::Value{{"rating", 4}}),
        behaviour_in("window_open"),
        behaviour_in("album_create", "Trip", "a string"),
        behaviour_in("filter_apply", "", json::Value::array({1, 2}), 7),
    };
    auto stored = store_behavior_events(db.get(), batch, kBehaviourNow);
    ASSERT_TRUE(stored) << stored.error().message;
    EXPECT_EQ(*stored, 4u);
    // Ordering by event_id gives the order of insertion. In SQL a NULL operand makes the whole
    // joined text NULL, so the last row also shows that an empty target is stored as empty text.
    // Object keys come out sorted, with a before resultCount, and a plain string keeps its JSON
    // quotes.
    EXPECT_EQ(column("SELECT event || '|' || target || '|' || ts || '|' || detail FROM behavior_events ORDER BY event_id"),
              (std::vector<std::string>{R"(search_query|cat|5|{"a":true,"resultCount":2})",
                                        "rating_set|/a.jpg|" + std::to_string(kBehaviourNow) + R"(|{"rating":4})",
                                        "album_create|Trip|" + std::to_string(kBehaviourNow) + R"(|"a string")",
                                        "filter_apply||7|[1,2]"}));
    // Nothing allowed: nothing stored, no error.
    EXPECT_EQ(*store_behavior_events(db.get(), {behaviour_in("nope")}, kBehaviourNow), 0u);
}

TEST_F(BehaviourRecords, WithoutTheDatabase) {
    EXPECT_EQ(*store_behavior_events(nullptr, {}, kBehaviourNow), 0u);  // an empty batch needs no database
    EXPECT_EQ(store_behavior_events(nullptr, {behaviour_in("tag_add")}, kBehaviourNow).error().message, "DB 未初始化");
    EXPECT_EQ(suggest_from_behavior(nullptr, "a", 5).error().message, "DB 未初始化");
    EXPECT_EQ(clear_behavior_data(nullptr).error().message, "DB 未初始化");
    behavior_maintenance(nullptr, kBehaviourNow);  // silent
}

TEST_F(BehaviourRecords, SuggestionsComeFromHistoryTagsAndText) {
    const auto now = unix_now_ms();
    // Three events one millisecond apart give the count of 3 expected for the history suggestion.
    // They must be recent by the real clock.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(store_behavior_events(db.get(), {behaviour_in("search_query", "cathedral", nullptr, now - i)}, now));
    // One tag name on two paths, which gives the tag suggestion its count of 2.
    exec("INSERT INTO tags (name, path) VALUES ('cat', '/p/a.jpg'), ('cat', '/p/b.jpg')");
    auto found = suggest_from_behavior(db.get(), "cat", std::nullopt);
    ASSERT_TRUE(found) << found.error().message;
    ASSERT_GE(found->size(), 2u);
    EXPECT_EQ((*found)[0], (BehaviorSuggestion{"cathedral", "history", 3}));
    EXPECT_EQ((*found)[1], (BehaviorSuggestion{"cat", "tag", 2}));
    EXPECT_TRUE(suggest_from_behavior(db.get(), "cat", 0)->empty());
    EXPECT_EQ(suggest_from_behavior(db.get(), "cat", 1)->size(), 2u);  // one per grouped source
}

TEST_F(BehaviourRecords, MaintenanceDistilsOncePerDayAndThenPrunes) {
    // One event is 200 days old and the other one millisecond old. The test shows that the first
    // is pruned and the second kept, but does not fix where the limit lies between them.
    exec("INSERT INTO behavior_events (ts, event, target, detail) VALUES (" + std::to_string(kBehaviourNow - 200 * kBehaviourDay) +
         ", 'search_query', 'old', '{}'), (" + std::to_string(kBehaviourNow - 1) + ", 'search_query', 'new', '{}')");
    behavior_maintenance(db.get(), kBehaviourNow);
    EXPECT_EQ(column("SELECT target FROM behavior_events"), (std::vector<std::string>{"new"}));
    EXPECT_EQ(scalar("SELECT v FROM app_kv WHERE k = 'behavior.distilled_at'"), std::to_string(kBehaviourNow));
    // Not due an hour later: the facts keep their time.
    behavior_maintenance(db.get(), kBehaviourNow + kBehaviourDay / 24);
    // A second distilling would have stamped the facts with the later time, kBehaviourNow plus
    // 3,600,000 ms.
    EXPECT_EQ(scalar("SELECT DISTINCT updated_at FROM behavior_facts"), std::to_string(kBehaviourNow));
    ASSERT_TRUE(clear_behavior_data(db.get()));
    // scalar returns text, so the plus joins two strings: "0" and "0" make "00".
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM behavior_events") + scalar("SELECT COUNT(*) FROM behavior_facts"), "00");
}
