// The blur score inbox: scores of photos with a row are stored at once, the others wait for
// their row, a closed library refuses them, and the waiting ones are bounded.
#include <gtest/gtest.h>

#include "common/indexing_fixture.hpp"
#include "db/photo_writes.hpp"
#include "db/sql/library_database.hpp"
#include "core/sqlite/sql_statement.hpp"
#include "service/indexing/blur_scores.hpp"

namespace {

using namespace qm;
using service::BlurScoreInbox;
using Scores = std::vector<std::pair<std::string, double>>;

struct BlurScoreInboxTest : ::testing::Test {
    void SetUp() override {
        auto opened = db::LibraryDatabase::open(dir.path / "photo_db.sqlite");
        ASSERT_TRUE(opened) << opened.error().message;
        library = std::move(*opened);
    }

    std::vector<db::PhotoRecord> rows(std::initializer_list<const char*> paths) {
        std::vector<db::PhotoRecord> out;
        for (const char* p : paths) {
            db::PhotoRecord r;
            r.file.path = p;
            r.file.image_id = std::string("id-") + p;
            out.push_back(std::move(r));
        }
        return out;
    }
    void write_rows(const std::vector<db::PhotoRecord>& r) { ASSERT_TRUE(db::upsert_photos_batch(*library, r)); }

    // path=score for every row, in path order.
    std::string scores() {
        auto conn = library->lock_connection();
        auto stmt = core::Statement::prepare(*conn, "SELECT path, blur_score FROM photos ORDER BY path");
        std::string out;
        while (stmt->step().value_or(false))
            out += fmt::format("{}={} ", stmt->column_text(0).value_or(""), stmt->column_real(1).value_or(-9));
        return out;
    }

    it::TempDir dir;
    std::unique_ptr<db::LibraryDatabase> library;
};

TEST_F(BlurScoreInboxTest, AScoreBeforeItsRowIsStoredWithTheRow) {
    BlurScoreInbox inbox([this] { return library.get(); });
    write_rows(rows({"/a.jpg"}));
    ASSERT_TRUE(inbox.deliver(Scores{{"/a.jpg", 1.5}, {"/b.jpg", 2.5}, {"/c.jpg", 3.5}}));
    EXPECT_EQ(scores(), "/a.jpg=1.5 ");
    EXPECT_EQ(inbox.waiting(), 2u);

    // The indexing writes /b.jpg's row (light row first): its score follows at once.
    const auto b = rows({"/b.jpg"});
    write_rows(b);
    EXPECT_EQ(scores(), "/a.jpg=1.5 /b.jpg=-1 ");
    ASSERT_TRUE(inbox.rows_written(b));
    EXPECT_EQ(scores(), "/a.jpg=1.5 /b.jpg=2.5 ");
    EXPECT_EQ(inbox.waiting(), 1u);

    // The batch write upserts the same row again: the score stays (an existing row keeps it).
    write_rows(b);
    ASSERT_TRUE(inbox.rows_written(b));
    EXPECT_EQ(scores(), "/a.jpg=1.5 /b.jpg=2.5 ");

    // A newer score replaces the waiting one; a row that is announced but missing keeps it waiting.
    ASSERT_TRUE(inbox.deliver(Scores{{"/c.jpg", 4.5}}));
    ASSERT_TRUE(inbox.rows_written(rows({"/c.jpg"})));
    EXPECT_EQ(inbox.waiting(), 1u);
    const auto c = rows({"/c.jpg"});
    write_rows(c);
    ASSERT_TRUE(inbox.rows_written(c));
    EXPECT_EQ(scores(), "/a.jpg=1.5 /b.jpg=2.5 /c.jpg=4.5 ");
    EXPECT_EQ(inbox.waiting(), 0u);
}

TEST_F(BlurScoreInboxTest, AClosedLibraryRefusesAndTheWaitingScoresAreBounded) {
    BlurScoreInbox closed([] { return static_cast<db::LibraryDatabase*>(nullptr); });
    auto refused = closed.deliver(Scores{{"/a.jpg", 1}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "relational_db 未初始化");
    EXPECT_TRUE(closed.deliver({})) << "nothing to store is no failure";

    BlurScoreInbox small([this] { return library.get(); }, 3);
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(small.deliver(Scores{{fmt::format("/{}.jpg", i), double(i)}}));
    ASSERT_TRUE(small.deliver(Scores{{"/2.jpg", 20}}));  // renewed: now the newest
    EXPECT_EQ(small.waiting(), 3u);
    const auto all = rows({"/0.jpg", "/1.jpg", "/2.jpg", "/3.jpg", "/4.jpg"});
    write_rows(all);
    ASSERT_TRUE(small.rows_written(all));
    // The two oldest went; /2.jpg kept its newer score.
    EXPECT_EQ(scores(), "/0.jpg=-1 /1.jpg=-1 /2.jpg=20 /3.jpg=3 /4.jpg=4 ");
}

}  // namespace
