// A fresh library database per test in its own folder, and raw SQL helpers for set-up and checks;
// LibraryTest adds the vector file and the library facade over both, with a photo-row seeder.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "common/temp_dir.hpp"
#include "db/photo_library.hpp"
#include "db/sql/library_database.hpp"
#include "core/sqlite/sql_statement.hpp"

struct DbTempDir : qm_test::TempDir {
    DbTempDir() : qm_test::TempDir("qm-db") {}
};

// Keeps one database open for each test and gives the test raw SQL access beside the functions it
// checks. The ASSERT macros leave only the helper they stand in, so after a failed exec() the test
// is marked failed but its body runs on.
class DbTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = qm::db::LibraryDatabase::open(dir.path / "photo_db.sqlite");
        ASSERT_TRUE(opened) << opened.error().message;
        db = std::move(*opened);
    }

    void exec(const std::string& sql) {
        auto conn = db->lock_connection();
        ASSERT_TRUE(conn);
        auto done = qm::core::exec_batch(*conn, sql);
        ASSERT_TRUE(done) << done.error().message << " in " << sql;
    }

    // Column `index` (the first by default) of every row, as text (NULL as "NULL").
    std::vector<std::string> column(const std::string& sql, int index = 0) {
        // Only the first statement in sql is run, because the tail pointer passed to prepare is
        // null. ASSERT macros need a void function, so a bad statement is reported with
        // ADD_FAILURE and gives an empty result.
        auto conn = db->lock_connection();
        std::vector<std::string> out;
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(*conn, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
            ADD_FAILURE() << sqlite3_errmsg(*conn) << " in " << sql;
            return out;
        }
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            const auto* text = sqlite3_column_text(stmt, index);
            // The length comes from sqlite3_column_bytes, called after sqlite3_column_text, so it
            // counts the bytes of that UTF-8 text and a NUL inside the value is kept.
            out.emplace_back(text ? std::string(reinterpret_cast<const char*>(text), sqlite3_column_bytes(stmt, index))
                                  : std::string("NULL"));
        }
        sqlite3_finalize(stmt);
        return out;
    }

    std::string scalar(const std::string& sql) {
        auto rows = column(sql);
        return rows.empty() ? std::string("<none>") : rows.front();
    }

    // Both extras must start with a comma: add_photo("/a", ", rating", ", 5") runs INSERT INTO
    // photos (image_id, path, rating) VALUES ('id-/a', '/a', 5). The path is pasted in unescaped,
    // so it must hold no single quote.
    void add_photo(const std::string& path, const std::string& extra_columns = "", const std::string& extra_values = "") {
        exec("INSERT INTO photos (image_id, path" + extra_columns + ") VALUES ('id-" + path + "', '" + path + "'" +
             extra_values + ")");
    }

    // Declared before db, so it is destroyed after it: the database object goes while its folder
    // object still exists.
    DbTempDir dir;
    std::unique_ptr<qm::db::LibraryDatabase> db;
};

class LibraryTest : public DbTest {
protected:
    void SetUp() override {
        // The base set-up comes first because open_vector_store needs the open database.
        DbTest::SetUp();
        auto opened = qm::db::open_vector_store(*db, dir.path);
        ASSERT_TRUE(opened) << opened.error().message;
        store = *opened;
    }
    void TearDown() override { store.reset(); }

    // A 640×480 photo with its vector, as indexing stores it; the caller sets the rest.
    static qm::db::PhotoRecord vector_photo(std::string image_id, std::string path, std::vector<float> embedding) {
        qm::db::PhotoRecord r;
        r.file.image_id = std::move(image_id);
        r.file.path = std::move(path);
        r.meta.width = 640;
        r.meta.height = 480;
        r.has_embedding = true;
        r.embedding = std::move(embedding);
        return r;
    }
    void add_records(std::span<const qm::db::PhotoRecord> photos) {
        auto added = facade.add_photos(photos);
        ASSERT_TRUE(added) << added.error().message;
    }
    void add_record(const qm::db::PhotoRecord& photo) { add_records(std::span(&photo, 1)); }

    std::shared_ptr<qm::db::VecStore> store;
    // The lambdas read db and store at each call. The facade is built with the fixture, before
    // SetUp() fills either pointer, so values taken here would stay null.
    qm::db::PhotoLibrary facade{[this] { return db.get(); }, [this] { return store; }};
};

#include "records/search_records.hpp"

// DirCount lists as "dir=count" texts, for comparisons.
inline std::vector<std::string> dir_counts(const std::vector<qm::DirCount>& counts) {
    // The order of the counts is kept, so a comparison checks the order too.
    std::vector<std::string> out;
    for (const auto& c : counts) out.push_back(c.dir + "=" + std::to_string(c.count));
    return out;
}
