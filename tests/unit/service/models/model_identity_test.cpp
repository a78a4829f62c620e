#include "service/models/model_identity.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "common/indexing_fixture.hpp"
#include "db/photo_library.hpp"
#include "db/sql/library_database.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qm;
using namespace qm::service;

// SHA-256 of the three bytes "abc".
constexpr const char* kAbcSha256 = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

class ModelIdentityTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = db::LibraryDatabase::open(dir.path / "photo_db.sqlite");
        ASSERT_TRUE(opened) << opened.error().message;
        rdb = std::move(*opened);
        auto s = db::open_vector_store(*rdb, dir.path);
        ASSERT_TRUE(s) << s.error().message;
        store = *s;
        std::vector<db::PhotoRecord> photos;
        for (int i = 0; i < 3; ++i) {
            db::PhotoRecord r;
            r.file.image_id = "img" + std::to_string(i);
            r.file.path = "/lib/p" + std::to_string(i) + ".jpg";
            r.has_embedding = true;
            r.embedding = std::vector<float>(db::kEmbeddingDim, 0.0f);
            (*r.embedding)[static_cast<std::size_t>(i)] = 1.0f;
            photos.push_back(std::move(r));
        }
        ASSERT_TRUE(library.add_photos(photos));
        it::write_file(model_a, "abc");
        it::write_file(model_b, "another model");
    }

    Result<VectorModelOutcome> check(const fs::path& model) { return check_vector_model(library, *rdb, model); }
    std::size_t pending() { return library.paths_pending_embedding()->size(); }

    it::TempDir dir;
    fs::path model_a = dir.path / "a" / "image_encoder_dml.onnx";
    fs::path model_b = dir.path / "b" / "image_encoder_dml.onnx";
    std::unique_ptr<db::LibraryDatabase> rdb;
    std::shared_ptr<db::VecStore> store;
    db::PhotoLibrary library{[this] { return rdb.get(); }, [this] { return store; }};
};

// An existing library has no model on record: it takes the loaded one's and keeps its vectors.
// Loading that model again changes nothing; another model has every vector made again.
TEST_F(ModelIdentityTest, FirstLoadRecordsTheModelSameModelKeepsAndAnotherRemakes) {
    struct Step { const fs::path* model; VectorModelCheck check; std::uint64_t marked; std::size_t pending; bool remaking; const char* why; };
    const Step steps[] = {
        {&model_a, VectorModelCheck::recorded, 0, 0, false, "no model on record: taken without re-embedding"},
        {&model_a, VectorModelCheck::same, 0, 0, false, "the same model: nothing happens"},
        {&model_b, VectorModelCheck::changed, 3, 3, true, "another model: every vector is made again"},
        {&model_b, VectorModelCheck::same, 0, 3, true, "loaded again meanwhile: nothing marked twice"},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.why);
        auto outcome = check(*s.model);
        ASSERT_TRUE(outcome) << outcome.error().message;
        EXPECT_EQ(outcome->check, s.check);
        EXPECT_EQ(outcome->marked, s.marked);
        EXPECT_EQ(pending(), s.pending);
        EXPECT_EQ(library.remaking_vectors(), s.remaking);
        EXPECT_EQ(store->current_snapshot()->live_rows(), s.remaking ? 0u : 3u);
    }
    EXPECT_EQ(library.vector_model()->value_or(""), *encoder_identity(*rdb, model_b));
}

// The file is read once per change of it: an unchanged path, size and time answer from the
// database; a file rewritten in place is read again.
TEST_F(ModelIdentityTest, TheHashIsOfTheFileAndIsReadAgainOnlyWhenTheFileChanged) {
    auto first = encoder_identity(*rdb, model_a);
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(*first, kAbcSha256);
    const auto stamp = fs::last_write_time(model_a);
    // Same size and time, other bytes: only the cache can answer the old hash.
    it::write_file(model_a, "xyz");
    fs::last_write_time(model_a, stamp);
    EXPECT_EQ(*encoder_identity(*rdb, model_a), kAbcSha256);
    fs::last_write_time(model_a, stamp + std::chrono::seconds(5));
    EXPECT_NE(*encoder_identity(*rdb, model_a), kAbcSha256);

    auto missing = encoder_identity(*rdb, dir.path / "none.onnx");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, ErrorCode::not_found);
}

}  // namespace
