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

// A write that fails for want of room is told apart from other failures by its kind: the
// indexing run waits for room on no_space and gives up on anything else.
TEST_F(StatementCacheTest, AFullDatabaseFailsAsNoSpaceAndOtherFailuresAsIo) {
    exec("CREATE TABLE big(b BLOB); CREATE TABLE one(a INTEGER PRIMARY KEY);");
    auto pages = Statement::prepare(db, "PRAGMA page_count");
    ASSERT_TRUE(pages && *pages->step());
    const auto now = *pages->column_int(0);
    pages = Statement::prepare(db, "SELECT 1");  // the pragma's statement is done with
    exec("PRAGMA max_page_count = " + std::to_string(now + 2));
    struct Case {
        const char* sql;
        bool batch;  // through exec_batch, else one statement's step
        qm::ErrorCode kind;
    };
    const Case cases[] = {
        {"INSERT INTO big VALUES (zeroblob(100000))", false, qm::ErrorCode::no_space},
        {"INSERT INTO big VALUES (zeroblob(100000))", true, qm::ErrorCode::no_space},
        {"INSERT INTO one VALUES (1), (1)", false, qm::ErrorCode::io},
        {"INSERT INTO one VALUES (2), (2)", true, qm::ErrorCode::io},
    };
    for (const auto& c : cases) {
        qm::Result<void> r;
        if (c.batch) {
            r = qm::core::exec_batch(db, c.sql);
        } else {
            auto stmt = Statement::prepare(db, c.sql);
            ASSERT_TRUE(stmt) << stmt.error().message;
            r = stmt->run();
        }
        ASSERT_FALSE(r) << c.sql;
        EXPECT_EQ(r.error().code, c.kind) << c.sql << ": " << r.error().message;
    }
}

}  // namespace
