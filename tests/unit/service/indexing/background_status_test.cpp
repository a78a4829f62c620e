/*
 * Checks the status text and the exit-busy answer worked out from background work. The first test
 * hands backfill, lock, index and thumbnail states straight to both functions, row by row from one
 * table. The second calls the forms without arguments after changing the bridge's backfill state,
 * which belongs to the whole process, so it marks the backfill done before it ends.
 */
#include <gtest/gtest.h>

#include "bridge/watch_updates.hpp"
#include "service/indexing/background_status.hpp"

namespace {

using namespace qm;

TEST(BackgroundStatus, FirstRuleThatAppliesNamesTheWork) {
    IndexState embedding;
    embedding.auto_index_status = qm::AutoIndexStatus::embedding;
    embedding.auto_index_current = 120;
    embedding.auto_index_total = 500;
    // Status and count (120) stay as in the copy, so only the zero total can drop the "120/500"
    // part from the text.
    IndexState no_total = embedding;
    no_total.auto_index_total = 0;
    ThumbnailGenState thumbs;
    thumbs.running = true;
    thumbs.percent = 12.4f;
    // 12.4 gives 12 whether it is rounded or cut off; 37.6 tells the two apart, since cutting off
    // would give 37 and not 38.
    ThumbnailGenState thumbs_up = thumbs;
    thumbs_up.percent = 37.6f;
    const BackfillState backfill{true, 3, 9, std::string("running")};
    struct Case {
        const char* why;
        BackfillState backfill;
        bool lock;
        IndexState index;
        ThumbnailGenState thumbs;
        std::optional<std::string> text;
        bool busy;
    };
    const Case cases[] = {
        {"idle", {}, false, {}, {}, std::nullopt, false},
        {"backfill wins over a held lock", backfill, true, embedding, thumbs, "正在完善搜索数据 3/9", true},
        {"auto-index batch embedding", {}, true, embedding, {}, "正在索引照片 120/500", true},
        {"lock held, no total", {}, true, no_total, {}, "正在索引照片", true},
        {"lock held, other status", {}, true, IndexState{}, thumbs, "正在索引照片", true},
        {"thumbnails alone", {}, false, {}, thumbs, "正在生成缩略图 12%", true},
        {"thumbnails round to whole percent", {}, false, {}, thumbs_up, "正在生成缩略图 38%", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(service::index_status_text(c.backfill, c.lock, c.index, c.thumbs), c.text) << c.why;
        EXPECT_EQ(service::exit_busy_check(c.backfill, c.lock, c.thumbs), c.busy) << c.why;
    }
}

}  // namespace

namespace {

// The process-wide answers read the watches the UI follows, not copies of their own.
TEST(BackgroundStatus, ProcessWideAnswersFollowTheBridgeWatches) {
    qm::bridge::backfill_state_start(9);
    qm::bridge::backfill_state_progress(3);
    EXPECT_EQ(qm::service::index_status_text(), "正在完善搜索数据 3/9");
    EXPECT_TRUE(qm::service::exit_busy_check());
    qm::bridge::backfill_state_mark_done(9);
    EXPECT_EQ(qm::service::index_status_text(), std::nullopt);
    EXPECT_FALSE(qm::service::exit_busy_check());
}

}  // namespace
