// The backfill's batches and runs over the process's library database, with recognition
// stubbed (each test case runs as its own process, so the shared database is its own).
#include "service/ocr/ocr_backfill.hpp"

#include <gtest/gtest.h>

#include "bridge/watch_catalogue.hpp"
#include "common/temp_dir.hpp"
#include "db/ocr_rows.hpp"
#include "db/sql/library_database.hpp"
#include "core/sql_statement.hpp"

using namespace qm;
using namespace std::chrono_literals;

namespace {

class OcrBackfillTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(db::init_read_db(dir / "photo_db.sqlite"));
        service::set_ocr_backfill_limits({2000ms, 2000ms, 10ms, 10ms, 0ms});
        service::set_ocr_backfill_end_hook([this] { ++ends; });
    }
    void add_photo(const std::string& path) {
        auto conn = db::read_db()->lock_connection();
        ASSERT_TRUE(conn);
        ASSERT_TRUE(core::exec_batch(*conn, "INSERT INTO photos (image_id, path) VALUES ('id-" + path + "', '" + path + "')"));
    }
    std::vector<TextLine> stored(const std::string& path) {
        const std::vector<std::string> one{path};
        auto texts = db::get_texts_for_paths(*db::read_db(), one);
        EXPECT_TRUE(texts);
        return texts && texts->contains(path) ? texts->at(path) : std::vector<TextLine>{};
    }

    qm_test::TempDir dir{"qm-ocr-backfill"};
    int ends = 0;
};

Result<std::vector<TextLine>> by_name(const std::string& path, std::chrono::milliseconds) {
    if (path.ends_with("text.jpg")) return std::vector<TextLine>{{"Hello World", 0.9f}};
    if (path.ends_with("blank.jpg")) return std::vector<TextLine>{};
    if (path.ends_with("corrupt.jpg")) return fail("解码图片失败: broken");
    return fail(ErrorCode::busy, "OCR worker 提前退出（EOF）");
}

}  // namespace

TEST_F(OcrBackfillTest, ABatchStoresWhatThePhotosSaidAndKeepsWorkerFailuresForLater) {
    for (const char* p : {"/lib/text.jpg", "/lib/blank.jpg", "/lib/corrupt.jpg", "/lib/crash.jpg"}) add_photo(p);
    // Text kept for a path that left the library is no progress of the library.
    ASSERT_TRUE(db::replace_photo_texts(*db::read_db(), "/gone.jpg", std::vector<TextLine>{{"old", 1.f}}));
    service::set_ocr_recogniser(by_name);
    auto progress = service::ocr_backfill_batch(50);
    ASSERT_TRUE(progress) << progress.error().message;
    EXPECT_EQ(*progress, (service::OcrBatchProgress{3, 4, 1}));
    EXPECT_EQ(stored("/lib/text.jpg"), (std::vector<TextLine>{{"Hello World", 0.9f}}));
    EXPECT_EQ(stored("/lib/blank.jpg"), (std::vector<TextLine>{{"", 0.f}}));
    EXPECT_EQ(stored("/lib/corrupt.jpg"), (std::vector<TextLine>{{"", 0.f}}));
    EXPECT_TRUE(stored("/lib/crash.jpg").empty());
    // Only worker failures left: the batch says so instead of reporting progress.
    auto again = service::ocr_backfill_batch(50);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().code, ErrorCode::busy);
    EXPECT_EQ(*service::ocr_backfill_batch(0), (service::OcrBatchProgress{3, 4, 1}));
}

TEST_F(OcrBackfillTest, ARunEndsDoneErrorOrCancelledInTheWatch) {
    for (const char* p : {"/lib/a-text.jpg", "/lib/b-blank.jpg"}) add_photo(p);
    service::set_ocr_recogniser(by_name);
    ASSERT_TRUE(service::ocr_backfill_library());
    auto state = bridge::ocr_backfill_state_watch().get();
    EXPECT_FALSE(state.running);
    EXPECT_EQ(state.status, "done");
    EXPECT_EQ(state.done, 2u);
    EXPECT_EQ(state.total, 2u);
    EXPECT_EQ(ends, 1);

    add_photo("/lib/c-crash.jpg");
    EXPECT_FALSE(service::ocr_backfill_library());
    EXPECT_EQ(bridge::ocr_backfill_state_watch().get().status, "error");

    add_photo("/lib/d-text.jpg");
    service::set_ocr_recogniser([](const std::string& p, std::chrono::milliseconds l) {
        service::cancel_ocr_backfill();  // arrives while the batch runs
        return by_name(p, l);
    });
    ASSERT_TRUE(service::ocr_backfill_library());
    EXPECT_EQ(bridge::ocr_backfill_state_watch().get().status, "cancelled");
    EXPECT_EQ(stored("/lib/d-text.jpg").size(), 1u);  // the photo in flight was still written
    EXPECT_EQ(ends, 3);
    EXPECT_FALSE(service::ocr_backfill_running());
}

TEST_F(OcrBackfillTest, AHungRecognitionIsLeftBehindByTheWatchdog) {
    add_photo("/lib/hang.jpg");
    service::set_ocr_backfill_limits({2000ms, 100ms, 10ms, 10ms, 0ms});
    auto release = std::make_shared<std::atomic<bool>>(false);
    service::set_ocr_recogniser([release](const std::string&, std::chrono::milliseconds) -> Result<std::vector<TextLine>> {
        while (!release->load()) std::this_thread::sleep_for(5ms);
        return std::vector<TextLine>{};
    });
    auto progress = service::ocr_backfill_batch(50);
    release->store(true);
    ASSERT_TRUE(progress);
    EXPECT_EQ(*progress, (service::OcrBatchProgress{0, 1, 1}));
}
