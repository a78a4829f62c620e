/*
 * Update functions are called and the process-wide watches are read back through get(), often as
 * one JSON dump so that a missing or extra key fails the comparison. The watches outlive a test,
 * so what one test stores is still there for the next one in the same process. The tests cope by
 * storing an empty state with set({}), by calling a start function first, or by comparing numbers
 * with each other instead of with constants. The last test attaches a sink and checks the events
 * themselves.
 */
#include <gtest/gtest.h>

#include "bridge/watch_catalogue.hpp"
#include "bridge/watch_updates.hpp"
#include "unit/bridge/bridge_fixture.hpp"
#include "records/json_codec.hpp"

using namespace qm::bridge;
using qm::json::dump;
using qm::json::to_value;

TEST(WatchCatalogue, InitialValuesAsTheGettersAnswerThem) {
    // Each binary's watches start fresh; no other test here writes these states.
    struct Case { std::string got, want, why; };
    const Case cases[] = {
        {dump(to_value(memory_pressure_watch().get())), R"({"level":"normal"})", "memory pressure"},
        {dump(to_value(power_state_watch().get())),
         R"({"battery_percent":0.0,"on_battery":false,"thermal_throttled":false})", "power"},
        {dump(to_value(model_state_watch().get())),
         R"({"clip_ready":false,"exists":false,"inference_backend":"","init_hint":"","loading":false,"model_dir":""})",
         "model"},
        {dump(to_value(system_load_watch().get())),
         R"({"active_permits":0,"active_workers":0,"cpu_usage":0.0,"gpu_available":false,"gpu_memory_mb":null,)"
         R"("is_throttled":false,"max_concurrent":0,"memory_usage":0.0,"process_memory_mb":0.0,"total_memory_mb":0.0})",
         "system load: gpu memory null"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.why;
    // Tests further down write these two states, so their names are compared and not their values;
    // the names hold in whatever order the tests run.
    EXPECT_EQ(close_prompt_watch().name(), "bridge:watch:ClosePromptState");
    EXPECT_EQ(ocr_backfill_state_watch().name(), "bridge:watch:OcrBackfillState");
}

TEST(WatchUpdates, IndexStateReportsAndTheirNumber) {
    index_state_watch().set({});
    // The count and the error are stored first so that index_state_started has something to keep
    // (40) and something to clear ("boom").
    index_state_update(40);
    index_state_error("boom", 3);
    index_state_started(20);
    auto s = index_state_watch().get();
    EXPECT_EQ(s.db_count, 40u) << "started keeps db_count";
    EXPECT_FALSE(s.auto_index_last_error) << "started clears the last error";
    EXPECT_EQ(s.auto_index_thumb_submitted, 0u);
    EXPECT_EQ(s.auto_index_batch_size, 20u);

    // The number is taken here, after the calls above, so the check below measures the difference
    // and does not depend on how far the counter had already moved.
    const auto before = s.auto_index_seq;
    for (int i = 0; i < 3; ++i) index_state_embedding(5, i, 10, 2);
    index_state_batch_done(5, 4);
    index_state_paused_battery();
    index_state_update(45);
    s = index_state_watch().get();
    EXPECT_EQ(s.auto_index_seq, before + 4) << "three embeddings and a done; pause and count updates do not count";
    EXPECT_EQ(s.auto_index_status, qm::AutoIndexStatus::paused_battery);
    EXPECT_EQ(s.db_count, 45u);

    // Clearing also takes the sequence number and db_count (45 just before) back to 0. The unset
    // status and last error are left out of the JSON instead of being written as null.
    index_state_cleared();
    EXPECT_EQ(dump(to_value(index_state_watch().get())),
              R"({"auto_index_batch_size":0,"auto_index_current":0,"auto_index_new_count":0,"auto_index_seq":0,)"
              R"("auto_index_thumb_submitted":0,"auto_index_total":0,"cleared":true,"db_count":0})");
}

TEST(WatchUpdates, BackfillsAndCategorising) {
    backfill_state_start(10);
    backfill_state_progress(4);
    backfill_state_mark_error();
    EXPECT_EQ(dump(to_value(backfill_state_watch().get())), R"({"done":4,"running":false,"status":"error","total":10})")
        << "a failed run keeps done and total";
    // This has to come before the first ocr_backfill_state call below, because that watch is not
    // reset here.
    EXPECT_EQ(ocr_backfill_state_watch().get().status, std::nullopt) << "the two backfills are separate watches";

    ocr_backfill_state_start(2, 8);
    // Progress without a number leaves done at the 2 given to start.
    ocr_backfill_state_progress(std::nullopt);
    EXPECT_EQ(dump(to_value(ocr_backfill_state_watch().get())), R"({"done":2,"running":false,"total":8})");
    ocr_backfill_state_cancelled();
    EXPECT_EQ(ocr_backfill_state_watch().get().status, "cancelled");

    // Done comes before start on purpose: the counts 7 and 3 must survive the new start, which
    // changes running and status.
    auto_categorize_state_done(7, 3);
    auto_categorize_state_start();
    EXPECT_EQ(dump(to_value(auto_categorize_state_watch().get())),
              R"({"applied":3,"done":7,"running":true,"status":"running"})");
}

TEST(WatchUpdates, ThumbnailTotals) {
    struct Case { std::uint64_t count; std::optional<std::uint64_t> total; bool done; float percent; std::string status;
                  std::uint64_t total_field; const char* why; };
    // With 40 of 100 the percent is 40 and the status stays empty. A total of 0 leaves nothing to
    // divide by, so it counts as done at 100 percent even with 7 thumbnails.
    const Case cases[] = {
        {40, 100, false, 40, "", 100, "part done"},
        {100, 100, true, 100, "done", 100, "all done"},
        {7, 0, true, 100, "done", 0, "an empty library is done"},
    };
    for (const auto& c : cases) {
        // Without this reset a "done" status left by the previous row could satisfy or break the
        // next one.
        thumbnail_gen_state_watch().set({});
        thumbnail_gen_state_done(c.count, c.total);
        const auto s = thumbnail_gen_state_watch().get();
        EXPECT_EQ(s.done, c.done) << c.why;
        EXPECT_EQ(s.percent, c.percent) << c.why;
        EXPECT_EQ(s.status, c.status) << c.why;
        EXPECT_EQ(s.total, c.total_field) << c.why;
        EXPECT_EQ(s.thumbnail_count, c.count) << c.why;
    }
    thumbnail_gen_state_watch().set({});
    thumbnail_gen_state_done(33, std::nullopt);
    auto s = thumbnail_gen_state_watch().get();
    EXPECT_EQ(s.thumbnail_count, 33u);
    EXPECT_EQ(s.status, "") << "no total: only the count changes";

    thumbnail_gen_state_totals(80, 100);
    thumbnail_gen_state_totals(80, 0);
    EXPECT_EQ(thumbnail_gen_state_watch().get().total_photos, 100u) << "a zero library total keeps the stored one";
    // 150 of the stored total of 100 would be 150 percent, so the cap is what gives 100 here.
    thumbnail_gen_state_set(150);
    EXPECT_EQ(thumbnail_gen_state_watch().get().percent, 100.0f) << "capped while not running";
    thumbnail_gen_state_progress({.done = false, .generated = 5, .total = 100, .percent = 5});
    EXPECT_EQ(thumbnail_gen_state_watch().get().thumbnail_count, 150u) << "progress never lowers the count";
    // 10 of 100 would be 10 percent; the 5 from the progress report stays because a run is under
    // way.
    thumbnail_gen_state_set(10);
    EXPECT_EQ(thumbnail_gen_state_watch().get().percent, 5.0f) << "running: percent kept";
    thumbnail_gen_state_cancelled();
    EXPECT_FALSE(thumbnail_gen_state_watch().get().running);
}

TEST(WatchUpdates, ClosePromptsGoOutAtOnceNumbered) {
    qm_test::RecordingSink seen;
    close_prompt_watch().attach(seen.sink());
    // The ids come from a counter that may have moved before this test, so they are compared with
    // each other and pasted into the expected JSON.
    const auto first = close_prompt_raise(std::nullopt);
    const auto second = close_prompt_raise("正在索引照片");
    EXPECT_EQ(second, first + 1);
    const auto events = seen.events();
    ASSERT_EQ(events.size(), 2u) << "no throttle: two prompts, two events";
    EXPECT_EQ(events[0].name, "bridge:watch:ClosePromptState");
    // Without a description has_running_tasks is false and the task_description key is absent, not
    // null.
    EXPECT_EQ(events[0].payload, R"({"has_running_tasks":false,"request_id":)" + std::to_string(first) + "}");
    EXPECT_EQ(events[1].payload, R"({"has_running_tasks":true,"request_id":)" + std::to_string(second) +
                                     R"(,"task_description":"正在索引照片"})");
}
