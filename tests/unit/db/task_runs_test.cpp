/*
 * Follows a task run through a real SQLite database: opened as running, updated with progress or
 * an ending status, then undone from the actions logged under it. The tests pass in the times
 * themselves, so the stored milliseconds can be compared exactly. The undo tests share one seeded
 * history in which the log and the tags table have drifted apart, because an undo must go by both.
 * Between them they read back tags, action_log and task_runs, the three tables an undo changes
 * together.
 */
#include "db/task_runs.hpp"

#include <gtest/gtest.h>

#include "db/smart_album_rows.hpp"
#include "unit/db/db_fixture.hpp"

using namespace qm::db;
using namespace std::chrono_literals;

namespace {

// 2026-03-01T08:30:00.250Z
const TaskClock::time_point kRunsNow{1772353800250ms};
// Stored as 1772353890250 ms, the end time expected below. It differs from the start, so a start
// time written as the end would show.
const TaskClock::time_point kLater = kRunsNow + 90s;

}  // namespace

TEST_F(DbTest, StartTaskRunOpensARunningRow) {
    auto first = start_task_run(*db, "auto_categorize", "rule", 120, kRunsNow);
    ASSERT_TRUE(first) << first.error().message;
    // Joining NULL with || makes the whole string NULL in SQL, so the two nullable columns go
    // through ifnull.
    EXPECT_EQ(scalar("SELECT task_name || '|' || agent || '|' || status || '|' || cursor || '|' || total || '|' || "
                     "done || '|' || started_at || '|' || ifnull(finished_at, 'NULL') || '|' || ifnull(error, 'NULL') "
                     "FROM task_runs WHERE run_id = " + std::to_string(*first)),
              "auto_categorize|rule|running|0|120|0|1772353800250|NULL|NULL");
    // Same task, agent and time as the first: the call still opens a row of its own with a higher
    // id.
    auto second = start_task_run(*db, "auto_categorize", "rule", 3, kRunsNow);
    ASSERT_TRUE(second);
    EXPECT_GT(*second, *first);

    auto early = start_task_run(*db, "x", "rule", 0, TaskClock::time_point{-5s});
    ASSERT_TRUE(early);
    EXPECT_EQ(scalar("SELECT started_at FROM task_runs WHERE run_id = " + std::to_string(*early)), "0")
        << "a clock before 1970 reads as 0";
}

TEST_F(DbTest, UpdateTaskRunStampsTheEndOnlyForEndingStatuses) {
    struct Case {
        TaskRunStatus status;
        std::optional<std::string_view> error;
        const char* expected;  // status|cursor|done|finished_at|error
        const char* why;
    };
    // Cursor 7 and done 5 are the same in each case, so only the status, the end time and the
    // error vary.
    const Case cases[] = {
        {TaskRunStatus::done, std::nullopt, "done|7|5|1772353890250|NULL", "done ends the run"},
        {TaskRunStatus::failed, "disk gone", "failed|7|5|1772353890250|disk gone", "failed ends the run, error kept"},
        {TaskRunStatus::cancelled, std::nullopt, "cancelled|7|5|1772353890250|NULL", "cancelled ends the run"},
        {TaskRunStatus::running, "x", "running|7|5|111|x", "progress keeps finished_at"},
    };
    for (const Case& c : cases) {
        auto run = start_task_run(*db, "auto_categorize", "rule", 10, kRunsNow);
        ASSERT_TRUE(run);
        const std::string id = std::to_string(*run);
        // Old values are planted so that keeping and overwriting look different. 111 survives only
        // while the run is still running, but 'old' must go in each case: an update without an
        // error clears the column to NULL.
        exec("UPDATE task_runs SET finished_at = 111, error = 'old' WHERE run_id = " + id);
        auto updated = update_task_run(*db, *run, c.status, 7, 5, c.error, kLater);
        ASSERT_TRUE(updated) << updated.error().message;
        EXPECT_EQ(scalar("SELECT status || '|' || cursor || '|' || done || '|' || finished_at || '|' || "
                         "ifnull(error, 'NULL') FROM task_runs WHERE run_id = " + id),
                  c.expected)
            << c.why;
    }
    // The update matches no row and still succeeds; the count after it shows that no row was
    // inserted either.
    EXPECT_TRUE(update_task_run(*db, 9999, TaskRunStatus::done, 1, 1, std::nullopt, kLater)) << "an unknown run is no error";
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM task_runs WHERE run_id = 9999"), "0");
}

// Two finished runs for the undo tests. Of run 1's five logged actions four are 'done', and only
// two of those, /a and /c under 票据, still have an 'auto' row to delete.
class UndoTest : public DbTest {
protected:
    void SetUp() override {
        DbTest::SetUp();
        // Run 1 added four tags; since then the user removed /b's, and removed and set /d's again
        // by hand. /u had the tag before the run, so the run logged nothing for it.
        exec(R"(
            INSERT INTO task_runs (run_id, task_name, status, total, done) VALUES
                (1, 'auto_categorize', 'done', 4, 4), (2, 'auto_categorize', 'done', 1, 1);
            INSERT INTO tags (name, path, source) VALUES
                ('票据', '/a', 'auto'), ('票据', '/c', 'auto'), ('票据', '/d', 'user'),
                ('票据', '/u', 'user'), ('截图', '/a', 'auto'), ('截图', '/z', 'auto');
            INSERT INTO action_log (run_id, action_type, target, tag, status, created_at) VALUES
                (1, 'tag_add', '/a', '票据', 'done', 1), (1, 'tag_add', '/b', '票据', 'done', 1),
                (1, 'tag_add', '/c', '票据', 'done', 1), (1, 'tag_add', '/d', '票据', 'done', 1),
                (1, 'tag_add', '/a', '截图', 'rolled_back', 1),
                (2, 'tag_add', '/z', '截图', 'done', 1);
        )");
    }
    std::vector<std::string> tags() { return column("SELECT name || ':' || path FROM tags ORDER BY name, path"); }
};

// A tag row goes only if the run has a 'done' action for that name and path and the stored source
// is still 'auto'. 截图 on /a is automatic, but its action was rolled back earlier, so it stays.
TEST_F(UndoTest, UndoRemovesTheRunsAutomaticTagsAndCancelsIt) {
    auto undone = undo_task_run(*db, 1, kLater);
    ASSERT_TRUE(undone) << undone.error().message;
    EXPECT_EQ(*undone, 2u) << "/a and /c; /b was already gone and /d is the user's again";
    EXPECT_EQ(tags(), (std::vector<std::string>{"截图:/a", "截图:/z", "票据:/d", "票据:/u"}))
        << "an action already rolled back, another run's tags and the user's tags stay";
    // The actions for /b and /d are marked as well, though they deleted nothing.
    EXPECT_EQ(column("SELECT status FROM action_log WHERE run_id = 1 ORDER BY action_id"),
              (std::vector<std::string>{"rolled_back", "rolled_back", "rolled_back", "rolled_back", "rolled_back"}));
    EXPECT_EQ(scalar("SELECT status FROM action_log WHERE run_id = 2"), "done");
    EXPECT_EQ(scalar("SELECT status || '|' || finished_at FROM task_runs WHERE run_id = 1"),
              "cancelled|1772353890250");
}

// Cancelling is what moves the search on: an undone run is not found again, so the next call gives
// the one before it. The loop may turn three times for two runs, so a run found twice would appear
// in the order.
TEST_F(UndoTest, SuccessiveUndosWalkBackNewestFirst) {
    std::vector<std::int64_t> order;
    for (int i = 0; i < 3; ++i) {
        auto run = find_resumable_task_run(*db, "auto_categorize");
        ASSERT_TRUE(run);
        if (!run->has_value()) break;
        order.push_back((*run)->run_id);
        ASSERT_TRUE(undo_task_run(*db, (*run)->run_id, kLater));
    }
    EXPECT_EQ(order, (std::vector<std::int64_t>{2, 1}));
    EXPECT_EQ(tags(), (std::vector<std::string>{"截图:/a", "票据:/d", "票据:/u"}));
}

// Run 3 logged no action. Removing nothing is a success with count 0, not an error.
TEST_F(UndoTest, UndoWithoutDoneActionsStillCancelsTheRun) {
    exec("INSERT INTO task_runs (run_id, task_name, status) VALUES (3, 'auto_categorize', 'done')");
    auto undone = undo_task_run(*db, 3, kLater);
    ASSERT_TRUE(undone);
    EXPECT_EQ(*undone, 0u);
    EXPECT_EQ(scalar("SELECT status FROM task_runs WHERE run_id = 3"), "cancelled");
    EXPECT_EQ(tags().size(), 6u);
}

// The trigger refuses the write to task_runs, so the tag deletions and the log marks must be
// rolled back with it: six tags and four 'done' actions remain.
TEST_F(UndoTest, AFailedUndoChangesNothing) {
    exec("CREATE TRIGGER refuse BEFORE UPDATE ON task_runs BEGIN SELECT RAISE(ABORT, 'refused'); END");
    auto undone = undo_task_run(*db, 1, kLater);
    ASSERT_FALSE(undone);
    EXPECT_EQ(undone.error().message, "refused");
    EXPECT_EQ(tags().size(), 6u);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM action_log WHERE run_id = 1 AND status = 'done'"), "4");
    EXPECT_EQ(scalar("SELECT status FROM task_runs WHERE run_id = 1"), "done");
    exec("DROP TRIGGER refuse");
    // A transaction left open by the failure would get in the way of this second undo.
    EXPECT_TRUE(undo_task_run(*db, 1, kLater)) << "the connection is usable afterwards";
}
