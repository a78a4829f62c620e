/*
 * Checks the lookup that tells an incoming batch which of its photos are already stored, and with
 * what modification time. Records are written with upsert_photos_batch, then known_or_changed is
 * asked about a mix of stored and new paths.
 */
#include "db/photo_states.hpp"

#include <gtest/gtest.h>

#include "core/photo_key.hpp"
#include "db/photo_writes.hpp"
#include "unit/db/db_fixture.hpp"

using namespace qm::db;

namespace {

// The id must come from photo_key, because the answer's map is keyed by it.
PhotoRecord stored(const std::string& path, double mtime) {
    PhotoRecord r;
    r.file.path = path;
    r.file.image_id = qm::core::photo_key(path);
    r.file.mtime = mtime;
    return r;
}

// The batch's own keys are looked up, nothing else: known paths with their stored times, unknown
// ones absent, the library's count beside them.
TEST_F(DbTest, KnownPhotosAnswersForTheBatchsPathsOnly) {
    // The times are exact binary fractions, so they can be compared for equality after the round
    // trip.
    const std::vector<PhotoRecord> rows{stored("/lib/a.jpg", 10.5), stored("/lib/b.jpg", 20.25),
                                        stored("/lib/other.jpg", 1)};
    ASSERT_TRUE(upsert_photos_batch(*db, rows));
    const std::vector<std::string> batch{"/lib/a.jpg", "/lib/new.jpg", "/lib/b.jpg", "/lib/A.jpg"};
    auto known = known_or_changed(*db, batch);
    ASSERT_TRUE(known) << known.error().message;
    EXPECT_EQ(known->library_rows, 3u);
    ASSERT_EQ(known->stored_mtime.size(), 2u) << "case is kept: /lib/A.jpg is another photo";
    EXPECT_EQ(known->stored_mtime.at(qm::core::photo_key("/lib/a.jpg")), 10.5);
    EXPECT_EQ(known->stored_mtime.at(qm::core::photo_key("/lib/b.jpg")), 20.25);
    EXPECT_EQ(known->stored_mtime_of("/lib/b.jpg"), 20.25);
    EXPECT_FALSE(known->stored_mtime_of("/lib/new.jpg"));

    // An empty batch still reports the size of the library.
    auto none = known_or_changed(*db, {});
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->stored_mtime.empty());
    EXPECT_EQ(none->library_rows, 3u);
}

}  // namespace
