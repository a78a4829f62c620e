#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "db/summary_cache.hpp"
#include "unit/db/db_fixture.hpp"

using namespace qm;
using namespace qm::db;

// The application's library answers a summary again while no photo or favourite changed; any
// other database is computed every time (one opened later at the same address could bring the
// same stamp).
TEST_F(DbTest, SummariesOfTheApplicationsLibraryAreKeptUntilItChanges) {
    ASSERT_TRUE(db::init_read_db(dir.path / "shared.sqlite"));
    db::LibraryDatabase* shared = db::read_db();
    ASSERT_NE(shared, nullptr);
    ASSERT_NE(shared, db.get());
    int computed = 0;
    const auto compute = [&](db::LibraryDatabase&) -> Result<int> { return ++computed; };
    SummaryCache<int> cache;
    const auto run = [&](const char* sql) {
        auto conn = shared->lock_connection();
        ASSERT_TRUE(conn);
        ASSERT_TRUE(core::exec_batch(*conn, sql)) << sql;
    };
    struct Case {
        const char* sql;  // run on the shared library first, when not null
        int answer;
        const char* why;
    };
    const Case cases[] = {
        {nullptr, 1, "the first call computes"},
        {nullptr, 1, "unchanged: the kept answer"},
        {"INSERT INTO photos (image_id, path) VALUES ('i', '/a.jpg')", 2, "a photo added"},
        {"INSERT INTO tags (name, path) VALUES ('x', '/a.jpg')", 2, "a tag changes no summary"},
        {"INSERT INTO favorites (path) VALUES ('/a.jpg')", 3, "a favourite"},
        {nullptr, 3, "kept again"},
    };
    for (const Case& c : cases) {
        if (c.sql) run(c.sql);
        auto answer = cache.get(shared, compute);
        ASSERT_TRUE(answer) << c.why;
        EXPECT_EQ(*answer, c.answer) << c.why;
    }
    EXPECT_EQ(*cache.get(db.get(), compute), 4) << "another database: computed";
    EXPECT_EQ(*cache.get(db.get(), compute), 5) << "every time";
    EXPECT_EQ(cache.get(nullptr, compute).error().message, "DB 未初始化");

    // Answers that depend on their arguments: one a key, all given up at the next change.
    SummaryCache<std::string> keyed;
    int runs = 0;
    const auto echo = [&](const std::string& key) {
        return keyed.get(shared, key, [&](db::LibraryDatabase&) -> Result<std::string> { return key + std::to_string(++runs); });
    };
    const std::pair<const char*, const char*> steps[] = {
        {"/a", "/a1"}, {"/b", "/b2"}, {"/a", "/a1"}, {"/b", "/b2"},
    };
    for (auto [key, want] : steps) EXPECT_EQ(*echo(key), want) << key;
    run("INSERT INTO photos (image_id, path) VALUES ('j', '/b.jpg')");
    EXPECT_EQ(*echo("/a"), "/a3") << "a photo added: computed again";
    EXPECT_EQ(*echo("/b"), "/b4");
    EXPECT_EQ(*echo("/a"), "/a3");
}
