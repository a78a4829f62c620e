/*
 * Exercises the path from raw UI events to distilled facts: batches go into behavior_events, old
 * rows are pruned, and distillation condenses a recent window into five JSON rows of
 * behavior_facts. A timestamp kept in app_kv decides whether a distillation is due, and it moves
 * only when one succeeds. The tests pass the current time in as T, so window and retention edges
 * can be checked to the millisecond. Expected values are read back with plain SQL, independently
 * of the code under test.
 */
#include <gtest/gtest.h>

#include <map>

#include <nlohmann/json.hpp>

#include "unit/db/browse_fixture.hpp"
#include "db/behaviour_events.hpp"
#include "db/behaviour_facts.hpp"

using namespace qm::db;

namespace {

constexpr std::int64_t T = 1'750'000'000'000;  // a fixed "now", June 2025
constexpr std::int64_t kDay = 86'400'000;

}  // namespace

class Behaviour : public BrowseTest {
protected:
    // Inserts directly instead of through record_behavior_events, so a test can plant any
    // timestamp or a malformed detail. The values are spliced into the SQL unescaped: a single
    // quote in one of them would end the literal and break the statement.
    void event(const std::string& name, const std::string& target, std::int64_t ts, const std::string& detail = "{}") {
        exec("INSERT INTO behavior_events (ts, event, target, detail) VALUES (" + std::to_string(ts) + ", '" + name +
             "', '" + target + "', '" + detail + "')");
    }
    // Gives one string per fact, "key value @time", sorted by key, so a single comparison covers
    // the contents, the timestamps and the absence of extra rows.
    std::vector<std::string> facts() { return column("SELECT k || ' ' || v || ' @' || updated_at FROM behavior_facts ORDER BY k"); }
    std::string fact(const std::string& key) { return scalar("SELECT v FROM behavior_facts WHERE k = '" + key + "'"); }
};

TEST_F(Behaviour, BatchesAreStoredWholeInListOrder) {
    EXPECT_EQ(*record_behavior_events(*db, {}), 0u);
    // The timestamps run 3, 1, 2 on purpose: reading back by event_id then shows that rows go in
    // by list position and are not sorted by time.
    const std::vector<BehaviorEvent> three{{"search_query", "cat", 3, R"({"resultCount":2})"},
                                           {"filter_apply", "", 1, "{}"},
                                           {"rating_set", "/a.jpg", 2, R"({"rating":4})"}};
    auto stored = record_behavior_events(*db, three);
    ASSERT_TRUE(stored) << stored.error().message;
    EXPECT_EQ(*stored, 3u);
    EXPECT_EQ(column("SELECT event || '|' || target || '|' || ts || '|' || detail FROM behavior_events ORDER BY event_id"),
              (std::vector<std::string>{R"(search_query|cat|3|{"resultCount":2})", "filter_apply||1|{}",
                                        R"(rating_set|/a.jpg|2|{"rating":4})"}));
}

TEST_F(Behaviour, ABatchWithOneRefusedEventStoresNothing) {
    // The trigger lets the first event in and aborts on the second, so a count of 0 afterwards
    // proves that the row already inserted was rolled back, not merely that the rest was skipped.
    exec("CREATE TRIGGER refuse BEFORE INSERT ON behavior_events WHEN NEW.event = 'bad' "
         "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    const std::vector<BehaviorEvent> batch{{"search_query", "a", 1, "{}"}, {"bad", "", 2, "{}"}, {"x", "", 3, "{}"}};
    auto stored = record_behavior_events(*db, batch);
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error().message, "写入行为事件失败: refused");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM behavior_events"), "0");
    // The connection is usable again: no transaction was left open.
    EXPECT_EQ(*record_behavior_events(*db, std::vector<BehaviorEvent>{{"ok", "", 4, "{}"}}), 1u);
}

TEST_F(Behaviour, PruningKeepsTheLast180Days) {
    // The cutoff is T - kBehaviorRetentionMs and is itself kept: a row exactly on it stays, one a
    // millisecond older goes.
    event("a", "too old", T - kBehaviorRetentionMs - 1);
    event("a", "just kept", T - kBehaviorRetentionMs);
    event("a", "recent", T - 1);
    auto deleted = prune_behavior_events(*db, T);
    ASSERT_TRUE(deleted) << deleted.error().message;
    EXPECT_EQ(*deleted, 1);
    EXPECT_EQ(column("SELECT target FROM behavior_events ORDER BY ts"), (std::vector<std::string>{"just kept", "recent"}));
    EXPECT_EQ(*prune_behavior_events(*db, INT64_MIN), 0);  // no overflow at the far end of the clock
}

TEST_F(Behaviour, ClearEmptiesEventsAndFactsOnly) {
    event("a", "", T);
    exec("INSERT INTO behavior_facts (k, v, updated_at) VALUES ('k', '[]', 1)");
    // The time of the last distillation lives in app_kv and must survive the clear, so clearing
    // does not by itself make the next distillation due.
    exec("INSERT INTO app_kv (k, v) VALUES ('behavior.distilled_at', '5')");
    ASSERT_TRUE(clear_behavior_tables(*db));
    EXPECT_EQ(scalar("SELECT (SELECT COUNT(*) FROM behavior_events) + (SELECT COUNT(*) FROM behavior_facts)"), "0");
    EXPECT_EQ(scalar("SELECT v FROM app_kv WHERE k = 'behavior.distilled_at'"), "5");
}

TEST_F(Behaviour, DistillationWritesTheFiveFacts) {
    const std::int64_t since = T - kDistillWindowMs;
    event("search_query", "cat", T - 10, R"({"resultCount":5})");
    event("search_query", "cat", T - 20, R"({"resultCount":5})");
    event("search_query", "cat", since, R"({"resultCount":1})");        // the window's first moment
    event("search_query", "cat", since - 1, R"({"resultCount":100})");  // outside
    event("search_query", "dog", T - 30, R"({"resultCount":0})");
    event("search_query", "dog", T - 40);                                // no resultCount: not empty
    event("search_query", "", T - 50, R"({"resultCount":0})");           // blank searches are left out
    event("filter_apply", "", T - 1, R"({"dimension":"camera"})");
    event("filter_apply", "", T - 2, R"({"dimension":"camera"})");
    event("filter_apply", "", T - 3, R"({"dimension":"location"})");
    for (int i = 0; i < 3; ++i) event("filter_apply", "", T - 4 - i);   // no dimension: left out
    event("album_create", "Trip", T - 100);
    event("album_create", "Family \"2025\"", T - 50);
    event("album_create", "", T - 10);
    event("rating_set", "/a", T - 5, R"({"rating":4})");
    event("rating_set", "/b", T - 6, R"({"rating":5})");
    ASSERT_TRUE(distill_behavior_facts(*db, T));
    const std::string at = " @" + std::to_string(T);
    // Worked out from the rows above: cat has three searches in the window with 5 + 5 + 1 = 11
    // hits, the 100 lying one millisecond outside. Dog has two searches and 0 hits, but counts
    // once as empty because only one of them recorded an explicit 0. The ratings average (4 + 5) /
    // 2 = 4.5. The quotes inside the album name must come out escaped, or the stored value would
    // not be valid JSON.
    const std::vector<std::string> expected{
        R"(album.naming ["Family \"2025\"","Trip"])" + at,
        R"(filter.bias [{"dim":"camera","n":2},{"dim":"location","n":1}])" + at,
        R"(rating.tendency {"avg":4.5,"n":2})" + at,
        R"(search.empty_queries [{"n":1,"q":"dog"}])" + at,
        R"(search.top_queries [{"hits":11,"n":3,"q":"cat"},{"hits":0,"n":2,"q":"dog"}])" + at,
    };
    EXPECT_EQ(facts(), expected);
    // Again with the same time and events: the same five rows.
    ASSERT_TRUE(distill_behavior_facts(*db, T));
    EXPECT_EQ(facts(), expected);
}

TEST_F(Behaviour, DistillationOfAQuietMonth) {
    // One millisecond before the window opens, so the run sees no events. All five rows are still
    // written, with empty lists and a null average, since there is no rating to divide by.
    event("search_query", "long ago", T - kDistillWindowMs - 1);
    ASSERT_TRUE(distill_behavior_facts(*db, T));
    const std::string at = " @" + std::to_string(T);
    EXPECT_EQ(facts(), (std::vector<std::string>{"album.naming []" + at, "filter.bias []" + at,
                                                 R"(rating.tendency {"avg":null,"n":0})" + at,
                                                 "search.empty_queries []" + at, "search.top_queries []" + at}));
}

TEST_F(Behaviour, DistillationStopsAtTheFirstFailure) {
    exec("INSERT INTO behavior_facts (k, v, updated_at) VALUES ('album.naming', '[\"old\"]', 1)");
    event("search_query", "cat", T - 1, R"({"resultCount":1})");
    event("filter_apply", "", T - 1, "not json");  // hand-edited: the JSON functions refuse it
    event("album_create", "New", T - 1);
    ASSERT_FALSE(distill_behavior_facts(*db, T));
    // Facts are stored one after another with no rollback around the whole run: top_queries was
    // written before filter.bias failed, and album.naming comes later, so it keeps its old value.
    EXPECT_EQ(fact("search.top_queries"), R"([{"hits":1,"n":1,"q":"cat"}])");
    EXPECT_EQ(fact("filter.bias"), "<none>");
    EXPECT_EQ(fact("album.naming"), R"(["old"])");
}

// Valid JSON with a dimension of the wrong type drops only that event, unlike malformed JSON,
// which fails the run. The album.naming check shows that the steps after filter.bias still ran.
TEST_F(Behaviour, AFilterDimensionThatIsNotTextIsSkipped) {
    event("filter_apply", "", T - 1, R"({"dimension":3})");
    event("filter_apply", "", T - 2, R"({"dimension":{"a":1}})");
    event("filter_apply", "", T - 3, R"({"dimension":"camera"})");
    event("album_create", "New", T - 1);
    auto done = distill_behavior_facts(*db, T);
    ASSERT_TRUE(done) << done.error().message;
    EXPECT_EQ(fact("filter.bias"), R"([{"dim":"camera","n":1}])");
    EXPECT_EQ(fact("album.naming"), R"(["New"])");
}

TEST_F(Behaviour, DistillationIsDueByTheStoredTime) {
    struct Case {
        // nullopt means the key is absent, which is a different state from a stored empty string.
        std::optional<std::string> stored;
        bool ran;
        const char* why;
    };
    // A run is due once T minus the stored time reaches the interval: at T - kDay + 1 the gap is
    // 86,399,999 ms and nothing runs, one millisecond more and it does. Text that does not parse
    // as a 64-bit integer counts as never distilled, so a damaged value cannot block distillation
    // for good. Subtracting the smallest value from T directly would overflow.
    const Case cases[] = {
        {std::nullopt, true, "never distilled"},
        {std::to_string(T - 1000), false, "a second ago"},
        {"+" + std::to_string(T - 1000), false, "a leading plus is accepted"},
        {std::to_string(T - kDay + 1), false, "just inside the interval"},
        {std::to_string(T - kDay), true, "the interval reached"},
        {std::to_string(T + 5000), false, "a time ahead of the clock waits for it"},
        {"", true, "empty text"},
        {" " + std::to_string(T), true, "a leading space"},
        {"-", true, "a lone sign"},
        {"12a", true, "letters"},
        {"99999999999999999999", true, "beyond 64 bits"},
        {"-9223372036854775808", true, "the smallest value, no overflow"},
    };
    for (const Case& c : cases) {
        // Both tables are emptied for each case, so five facts can only come from this call and
        // not from an earlier one.
        exec("DELETE FROM app_kv; DELETE FROM behavior_facts;");
        if (c.stored) {
            ASSERT_TRUE(db->set_kv(kDistilledAtKey, *c.stored));
        }
        auto ran = distill_behavior_if_due(*db, T, kDay);
        ASSERT_TRUE(ran) << c.why << ": " << ran.error().message;
        EXPECT_EQ(*ran, c.ran) << c.why;
        // A run replaces the stored text with T; a skipped one must leave it exactly as it was,
        // leading plus included.
        EXPECT_EQ(*db->get_kv(kDistilledAtKey), c.ran ? std::optional(std::to_string(T)) : c.stored) << c.why;
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM behavior_facts"), c.ran ? "5" : "0") << c.why;
    }
}

// The time may be written only after the facts succeed. Were it stored first, a failed run would
// look recent and the retry would wait a whole interval.
TEST_F(Behaviour, AFailedDistillationLeavesTheStoredTime) {
    ASSERT_TRUE(db->set_kv(kDistilledAtKey, "1"));
    event("filter_apply", "", T - 1, "not json");  // the JSON functions refuse it
    EXPECT_FALSE(distill_behavior_if_due(*db, T, kDay));
    EXPECT_EQ(*db->get_kv(kDistilledAtKey), std::optional<std::string>("1"));
}

// Result counts come from the UI: extreme ones must not fail every run (and the pruning after
// it) for as long as they stay in the window.
TEST_F(Behaviour, ExtremeResultCountsStillDistil) {
    // Adding two of these overflows 64 bits, and SQLite's SUM over integers reports that as an
    // error. The totals are expected to stop at the 64-bit limits instead, 1e300 included, while
    // cat still adds up exactly: 3 + 4 = 7.
    event("search_query", "big", T - 1, R"({"resultCount":9223372036854775807})");
    event("search_query", "big", T - 2, R"({"resultCount":9223372036854775807})");
    event("search_query", "neg", T - 3, R"({"resultCount":-9223372036854775808})");
    event("search_query", "neg", T - 4, R"({"resultCount":-9223372036854775808})");
    event("search_query", "huge", T - 5, R"({"resultCount":1e300})");
    event("search_query", "cat", T - 6, R"({"resultCount":3})");
    event("search_query", "cat", T - 7, R"({"resultCount":4})");
    auto done = distill_behavior_facts(*db, T);
    ASSERT_TRUE(done) << done.error().message;
    std::map<std::string, std::int64_t> hits;
    // Keyed by query text, so the check does not depend on how the list is ordered.
    for (const auto& q : nlohmann::json::parse(fact("search.top_queries"))) hits[q["q"]] = q["hits"];
    EXPECT_EQ(hits, (std::map<std::string, std::int64_t>{
                        {"big", INT64_MAX}, {"cat", 7}, {"huge", INT64_MAX}, {"neg", INT64_MIN}}));
}
