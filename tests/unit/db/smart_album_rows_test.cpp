/*
 * Checks the rows of smart albums and the choice of a task run to resume. Creating an album fails
 * on an id already in use and leaves the stored row alone, while setting a cover or deleting with
 * an unknown id succeeds without effect.
 */
#include "db/smart_album_rows.hpp"

#include <gtest/gtest.h>

#include "unit/db/db_fixture.hpp"

using namespace qm::db;

TEST_F(DbTest, SmartAlbumCreateDeleteAndCover) {
    ASSERT_TRUE(create_smart_album(*db, "a1", "Trips", "plane", R"({"conditions":[],"match_all":true})", false));
    // The cover starts empty, and created_at keeps a fraction, which the comparison with its
    // integer part shows.
    EXPECT_EQ(scalar("SELECT cover || '|' || is_preset || '|' || (created_at > 1600000000) || '|' || "
                     "(created_at <> CAST(created_at AS INTEGER)) FROM smart_albums WHERE id='a1'"),
              "|0|1|1");
    auto dup = create_smart_album(*db, "a1", "Other", "", "{}", true);
    ASSERT_FALSE(dup);
    EXPECT_TRUE(dup.error().message.starts_with("create_smart_album 失败: ")) << dup.error().message;
    EXPECT_EQ(scalar("SELECT name FROM smart_albums WHERE id='a1'"), "Trips");

    ASSERT_TRUE(set_smart_album_cover(*db, "a1", "/p/cover.jpg"));
    ASSERT_TRUE(set_smart_album_cover(*db, "missing", "/p/x.jpg"));
    EXPECT_EQ(scalar("SELECT cover FROM smart_albums WHERE id='a1'"), "/p/cover.jpg");
    ASSERT_TRUE(delete_smart_album(*db, "missing"));
    ASSERT_TRUE(delete_smart_album(*db, "a1"));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM smart_albums"), "0");
}

TEST_F(DbTest, ResumableRunIsTheNewestUncancelledRunWithActionsLeft) {
    // Run 4 is cancelled, 5 has no logged actions, 6 belongs to another task, and 7 has only an
    // undone action. That leaves run 3 as the answer, although 5 and 7 are newer runs of the same
    // task.
    exec(R"(
        INSERT INTO task_runs (run_id, task_name, status, total, done) VALUES
            (3, 'auto_categorize', 'running', 10, 2), (4, 'auto_categorize', 'cancelled', 5, 1),
            (5, 'auto_categorize', 'running', 8, 0), (6, 'other_task', 'done', 1, 1),
            (7, 'auto_categorize', 'done', 4, 4);
        INSERT INTO action_log (run_id, action_type, target, tag, status, created_at) VALUES
            (3, 'tag_add', '/a', 't', 'done', 1), (3, 'tag_add', '/b', 't', 'done', 1),
            (4, 'tag_add', '/c', 't', 'done', 1), (6, 'tag_add', '/d', 't', 'done', 1),
            (7, 'tag_add', '/e', 't', 'undone', 1);
    )");
    auto run = find_resumable_task_run(*db, "auto_categorize");
    ASSERT_TRUE(run) << run.error().message;
    ASSERT_TRUE(run->has_value());
    EXPECT_EQ(**run, (TaskRun{3, "running", 10, 2}));
    // No match is a successful result with an empty optional, not an error.
    auto none = find_resumable_task_run(*db, "no_such_task");
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value());
}
