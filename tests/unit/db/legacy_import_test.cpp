/*
 * Checks the move from older on-disk state to the library database: folder statuses are read from
 * sources.json into rows, and leftover vector files are removed. The JSON file goes once its
 * content has been read and worked through, and stays when it cannot be parsed or no database is
 * given.
 */
#include "db/legacy_import.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "db/source_rows.hpp"
#include "unit/db/db_fixture.hpp"

using namespace qm::db;

namespace {
void write(const std::filesystem::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
}  // namespace

TEST_F(DbTest, SourcesJsonIsImportedOnceThenDeleted) {
    const auto cfg = dir.path / "cfg";
    std::filesystem::create_directories(cfg);
    migrate_sources_json(db.get(), cfg);  // no file: nothing happens
    EXPECT_TRUE(list_source_statuses(*db)->empty());

    // This row exists before the import, so "/a" tests a merge and "/b" a plain insert.
    ASSERT_TRUE(upsert_source_status(*db, "/a", {"done", 50, 50, 50, 1, false, {}}));
    write(cfg / "sources.json", R"({"sources":{
        "/a":{"status":"indexing","total":0,"indexed":3},
        "/b":{"status":"done","total":2,"indexed":2,"thumbnails":2,"last_scan_at":9,"stopped_manually":true,"error":"x"},
        "/c":{"status":"pending"}}})");
    // One folder fails to import.
    exec("CREATE TRIGGER refuse BEFORE INSERT ON source_dirs WHEN NEW.dir = '/c' BEGIN SELECT RAISE(ABORT, 'no'); END;");
    // "/c" is refused by the trigger, yet the other two are kept and the file is still deleted:
    // one bad folder does not hold back the rest.
    migrate_sources_json(db.get(), cfg);
    EXPECT_FALSE(std::filesystem::exists(cfg / "sources.json"));
    auto rows = list_source_statuses(*db);
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows->size(), 2u);
    // The file's status and its indexed count of 3 win. Its total of 0 does not replace the stored
    // 50, and the fields it lacks keep their stored values.
    EXPECT_EQ(rows->at("/a"), (qm::SourceStatus{"indexing", 50, 3, 50, 1, false, std::nullopt}));
    EXPECT_EQ(rows->at("/b"), (qm::SourceStatus{"done", 2, 2, 2, 9, true, "x"}));
}

TEST_F(DbTest, SourcesJsonStaysWhenItCannotBeImported) {
    const auto cfg = dir.path / "cfg";
    std::filesystem::create_directories(cfg);
    // The text after the closing brace makes the whole file invalid JSON, so "/a" is not imported
    // either.
    write(cfg / "sources.json", R"({"sources":{"/a":{"status":"done"}}} trailing)");
    migrate_sources_json(db.get(), cfg);
    EXPECT_TRUE(std::filesystem::exists(cfg / "sources.json"));
    write(cfg / "sources.json", R"({"sources":{"/a":{"status":"done"}}})");
    migrate_sources_json(nullptr, cfg);  // database not open yet
    EXPECT_TRUE(std::filesystem::exists(cfg / "sources.json"));
    EXPECT_TRUE(list_source_statuses(*db)->empty());
}

TEST(LegacyVectorFiles, AllThreeGoAndAbsentOnesAreSkipped) {
    DbTempDir dir;
    // The first call runs with none of the files present and must simply return.
    remove_legacy_vector_files(dir.path);
    std::filesystem::create_directories(dir.path / "photo_db.lance" / "data");
    write(dir.path / "photo_db.lance" / "data" / "x.bin", "x");
    write(dir.path / "photo_db.vector_index_broken", "");
    write(dir.path / "photo_db.embed_checkpoint", "{}");
    write(dir.path / "photo_db.sqlite", "keep");
    // photo_db.lance is a folder with content, so it has to be removed recursively. The database
    // beside it shares the name prefix and must survive.
    remove_legacy_vector_files(dir.path);
    EXPECT_FALSE(std::filesystem::exists(dir.path / "photo_db.lance"));
    EXPECT_FALSE(std::filesystem::exists(dir.path / "photo_db.vector_index_broken"));
    EXPECT_FALSE(std::filesystem::exists(dir.path / "photo_db.embed_checkpoint"));
    EXPECT_TRUE(std::filesystem::exists(dir.path / "photo_db.sqlite"));
}
