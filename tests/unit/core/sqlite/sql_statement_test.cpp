#include "core/sqlite/sql_statement.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

using qm::core::Statement;
using qm::core::StatementCache;

namespace {

// An in-memory connection with table t(a) holding 1, 2, 3.
class StatementCacheTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr), SQLITE_OK);
        exec("CREATE TABLE t(a INTEGER); INSERT INTO t VALUES (1), (2), (3);");
    }
    void TearDown() override {
        cache.reset();
        sqlite3_close(db);
    }
    void exec(const std::string& sql) { ASSERT_TRUE(qm::core::exec_batch(db, sql)); }

    // Every row's columns as text joined by ",", rows by ";".
    static std::string rows_of(Statement& s) {
        std::string out;
        while (true) {
            auto more = s.step();
            if (!more) return "error: " + more.error().message;
            if (!*more) return out;
            if (!out.empty()) out += ';';
            for (int c = 0; c < s.column_count(); ++c) {
                auto v = s.column_int(c);
                out += (c ? "," : "") + (v ? std::to_string(*v) : std::string("?"));
            }
        }
    }

    sqlite3* db = nullptr;
    std::unique_ptr<StatementCache> cache = nullptr;
};

}  // namespace

TEST_F(StatementCacheTest, AKeptStatementComesBackResetWithItsBindingsCleared) {
    cache = std::make_unique<StatementCache>(db);
    const std::string sql = "SELECT a FROM t WHERE a >= ?1 ORDER BY a";
    {
        auto s = cache->prepare(sql);
        ASSERT_TRUE(s);
        ASSERT_TRUE(s->bind_int(1, 2));
        auto first = s->step();  // left in the middle of its rows: dropping must end the read
        ASSERT_TRUE(first && *first);
    }
    EXPECT_EQ(cache->kept(), 1u);
    // The statement starts over (not at its second row), with ?1 NULL: no rows.
    auto again = cache->prepare(sql);
    ASSERT_TRUE(again);
    EXPECT_EQ(rows_of(*again), "");
    again->reset();
    ASSERT_TRUE(again->bind_int(1, 2));
    EXPECT_EQ(rows_of(*again), "2;3");
    EXPECT_EQ(cache->kept(), 1u);
}

TEST_F(StatementCacheTest, ATextInUseIsPreparedAgainAndOnlyOneIsKept) {
    cache = std::make_unique<StatementCache>(db);
    {
        auto outer = cache->prepare("SELECT a FROM t ORDER BY a");
        auto inner = cache->prepare("SELECT a FROM t ORDER BY a");
        ASSERT_TRUE(outer && inner);
        ASSERT_TRUE(outer->step());
        EXPECT_EQ(rows_of(*inner), "1;2;3") << "two takers of one text step independently";
        EXPECT_EQ(cache->kept(), 2u);
    }
    EXPECT_EQ(cache->kept(), 2u);
    auto s = cache->prepare("SELECT a FROM t ORDER BY a");
    ASSERT_TRUE(s);
    EXPECT_EQ(rows_of(*s), "1;2;3");
}

TEST_F(StatementCacheTest, SchemaChangesAreSeenByKeptStatements) {
    cache = std::make_unique<StatementCache>(db);
    const std::string sql = "SELECT * FROM t ORDER BY a";
    {
        auto s = cache->prepare(sql);
        ASSERT_TRUE(s);
        EXPECT_EQ(rows_of(*s), "1;2;3");
    }
    exec("ALTER TABLE t ADD COLUMN b INTEGER DEFAULT 7");
    {
        auto s = cache->prepare(sql);
        ASSERT_TRUE(s);
        EXPECT_EQ(rows_of(*s), "1,7;2,7;3,7") << "a column added after the prepare";
    }
    exec("DROP TABLE t");
    {
        auto s = cache->prepare(sql);
        if (s) EXPECT_NE(rows_of(*s).find("no such table"), std::string::npos) << "the table is gone";
        else EXPECT_NE(s.error().message.find("no such table"), std::string::npos) << s.error().message;
    }
    exec("CREATE TABLE t(x INTEGER, y INTEGER); INSERT INTO t VALUES (5, 6);");
    {
        auto s = cache->prepare("SELECT * FROM t ORDER BY x");
        ASSERT_TRUE(s);
        EXPECT_EQ(rows_of(*s), "5,6");
        auto failed_text = cache->prepare(sql);  // names column a, which the new table lacks
        ASSERT_FALSE(failed_text && rows_of(*failed_text).find("error") == std::string::npos);
    }
}

TEST_F(StatementCacheTest, PrepareRefusesWhatStatementPrepareRefusesAndKeepsNothingOfIt) {
    cache = std::make_unique<StatementCache>(db);
    struct Case { const char* sql; const char* error; };
    const Case cases[] = {
        {"SELECT a FROM missing", "no such table: missing"},
        {"SELECT 1; SELECT 2", "Multiple statements provided"},
        {"   ", "the statement is empty"},
    };
    for (const auto& c : cases) {
        auto s = cache->prepare(c.sql);
        ASSERT_FALSE(s) << c.sql;
        EXPECT_EQ(s.error().message, c.error) << c.sql;
    }
    EXPECT_EQ(cache->kept(), 0u);
}

TEST_F(StatementCacheTest, AFailedStepIsNotKeptAndTheLeastRecentlyUsedMakesRoom) {
    cache = std::make_unique<StatementCache>(db, 2);
    {
        // A statement whose step fails (the constraint) is finalized when dropped, not kept.
        exec("CREATE TABLE u(k INTEGER PRIMARY KEY)");
        auto insert = cache->prepare("INSERT INTO u VALUES (1)");
        ASSERT_TRUE(insert && insert->run());
        insert->reset();
        EXPECT_FALSE(insert->run());
    }
    EXPECT_EQ(cache->kept(), 0u);
    for (const char* sql : {"SELECT 1", "SELECT 2", "SELECT 1", "SELECT 3"}) {
        auto s = cache->prepare(sql);
        ASSERT_TRUE(s) << sql;
    }
    EXPECT_EQ(cache->kept(), 2u) << "SELECT 2, the least recently used, made room for SELECT 3";
    {
        // Both kept ones out: a third text is served but not kept.
        auto a = cache->prepare("SELECT 1");
        auto b = cache->prepare("SELECT 3");
        auto c = cache->prepare("SELECT 4");
        ASSERT_TRUE(a && b && c);
        EXPECT_EQ(rows_of(*c), "4");
        EXPECT_EQ(cache->kept(), 2u);
    }
    cache->clear();
    EXPECT_EQ(cache->kept(), 0u);
}

TEST_F(StatementCacheTest, StrictReadsNameTheColumnOfAnotherType) {
    exec("CREATE TABLE v(n INTEGER, s TEXT, z TEXT, e TEXT, b INTEGER);"
         "INSERT INTO v VALUES (4, 'four', NULL, '', 5000000000);");
    auto s = Statement::prepare(db, "SELECT n, s, z, e, b, s, n FROM v");
    ASSERT_TRUE(s && *s->step());
    struct Case { std::string got; const char* want; };
    auto text = [&](int c) { auto t = s->column_text(c); return t ? *t : t.error().message; };
    auto view = [&](int c) { auto t = s->column_text_view(c); return t ? "[" + std::string(*t) + "]" : t.error().message; };
    auto number = [&](int c) { auto v = s->column_int(c); return v ? std::to_string(*v) : v.error().message; };
    // The side-by-side form: every column read, or the first failing column's error.
    auto row = [&](int first, std::size_t texts, std::size_t ints) {
        std::vector<std::string_view> t(texts);
        std::vector<std::int32_t> i(ints);
        auto r = s->column_views(first, t, i);
        std::string got;
        for (auto v : t) got += "[" + std::string(v) + "]";
        for (auto v : i) got += "[" + std::to_string(v) + "]";
        return r ? got : r.error().message;
    };
    const Case cases[] = {
        {text(1), "four"},
        {view(1), "[four]"},
        {view(3), "[]"},
        {view(0), "Invalid column type Integer at index: 0, name: n"},
        {view(2), "Invalid column type Null at index: 2, name: z"},
        {number(0), "4"},
        {text(0), "Invalid column type Integer at index: 0, name: n"},
        {number(1), "Invalid column type Text at index: 1, name: s"},
        {text(2), "Invalid column type Null at index: 2, name: z"},
        {text(7), "Invalid column type Null at index: 7, name: "},
        {row(5, 1, 1), "[four][4]"},
        {row(3, 1, 0), "[]"},
        {row(0, 0, 1), "[4]"},
        {row(1, 3, 0), "Invalid column type Null at index: 2, name: z"},
        {row(0, 2, 0), "Invalid column type Integer at index: 0, name: n"},
        {row(0, 0, 2), "Invalid column type Text at index: 1, name: s"},
        {row(3, 1, 1), "Integer 5000000000 out of range at index 4"},
        {row(3, 0, 2), "Invalid column type Text at index: 3, name: e"},
        {row(7, 0, 1), "Invalid column type Null at index: 7, name: "},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// t holds 1, 2, 3; the statement's third row fails in the middle of the walk, as a row of a
// damaged page would: abs of the smallest integer overflows, computed from the row and unsorted
// so that rows 1 and 2 come out first.
TEST_F(StatementCacheTest, ARowWalkAnswersAFailedStepAsAnErrorNeverAsAShortList) {
    const char* kFailsOnThird = "SELECT CASE WHEN a = 3 THEN abs(a - 9223372036854775807 - 4) ELSE a END FROM t";
    const auto read = [](const Statement& s) { return s.column_int(0); };
    auto whole = Statement::prepare(db, "SELECT a FROM t ORDER BY a");
    ASSERT_TRUE(whole);
    auto all = qm::core::collect_rows(*whole, read);
    ASSERT_TRUE(all);
    EXPECT_EQ(*all, (std::vector<std::int64_t>{1, 2, 3}));

    auto failing = Statement::prepare(db, kFailsOnThird);
    ASSERT_TRUE(failing);
    auto partial = qm::core::collect_rows(*failing, read);
    ASSERT_FALSE(partial) << "two rows of three answered as the whole list";
    EXPECT_EQ(partial.error().message, "integer overflow");

    failing = Statement::prepare(db, kFailsOnThird);
    ASSERT_TRUE(failing);
    int seen = 0;
    auto walked = qm::core::for_each_row(*failing, [&](const Statement&) { ++seen; });
    EXPECT_FALSE(walked);
    EXPECT_EQ(seen, 2);
}

TEST_F(StatementCacheTest, ARowHandlerEndsTheWalkByAnErrorOrByStopping) {
    struct Case {
        std::int64_t ends_at;
        bool by_error;
        int rows_seen;
        bool answered;
    };
    const Case cases[] = {
        {2, true, 2, false},   // the handler's error is the answer; row 3 is never read
        {2, false, 2, true},   // a stop is a whole answer, the rest unread
        {9, false, 3, true},   // no row ends it: every row once
    };
    for (const auto& c : cases) {
        auto s = Statement::prepare(db, "SELECT a FROM t ORDER BY a");
        ASSERT_TRUE(s);
        int seen = 0;
        auto walked = qm::core::for_each_row(*s, [&](const Statement& row) -> qm::Result<qm::core::RowWalk> {
            ++seen;
            auto a = row.column_int(0);
            if (!a) return std::unexpected(a.error());
            if (*a != c.ends_at) return qm::core::RowWalk::next;
            if (c.by_error) return qm::fail_text("the handler refused the row");
            return qm::core::RowWalk::stop;
        });
        EXPECT_EQ(walked.has_value(), c.answered) << c.ends_at;
        if (!walked) {
            EXPECT_EQ(walked.error().message, "the handler refused the row");
        }
        EXPECT_EQ(seen, c.rows_seen) << c.ends_at;
    }
}
