/*
 * Runs the light-record pass over real files in a temporary directory, with the database replaced
 * by an in-memory store made of three callbacks: read the known modification times, write a batch
 * of rows, forget paths. A test seeds the known times or a failure switch, runs the pass, then
 * reads back the recorded batches and forgets. The first two tests call the pass directly and
 * check its returned count; the last starts it as a detached task and waits for its reported
 * outcome.
 */
#include <future>
#include <mutex>
#include <stdexcept>

#include <gtest/gtest.h>

#include "common/indexing_fixture.hpp"
#include "media/decode/photo_file.hpp"
#include "media/decode/photo_metadata.hpp"
#include "service/indexing/light_records.hpp"
#include "core/photo_key.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qm;

// The callbacks from store() capture this, so a FakeStore must stay in place and outlive any pass
// using it. The mutex covers writes and forgets, which worker threads may reach; known and the two
// switches are read without it or set from outside, so set them before the pass starts.
struct FakeStore {
    std::unordered_map<std::string, double> known;
    bool map_fails = false;
    bool write_throws = false;
    std::mutex m;
    std::vector<std::vector<db::PhotoRecord>> writes;
    std::vector<std::pair<std::string, std::size_t>> forgets;  // (path, writes made before)
    service::LightRecordStore store() {
        return {[this]() -> Result<std::unordered_map<std::string, double>> {
                    if (map_fails) return fail("database is locked");
                    return known;
                },
                [this](std::span<const db::PhotoRecord> rows) -> Result<void> {
                    std::lock_guard lock(m);
                    // Thrown rather than returned as a failed Result, so this exercises the
                    // exception path; map_fails covers the returned error.
                    if (write_throws) throw std::runtime_error("disk vanished");
                    writes.emplace_back(rows.begin(), rows.end());
                    return {};
                },
                [this](std::span<const std::string> paths) -> Result<void> {
                    std::lock_guard lock(m);
                    // The number of batches written so far serves as a clock: 0 means the forget
                    // arrived before the first write.
                    for (const auto& p : paths) forgets.emplace_back(p, writes.size());
                    return {};
                }};
    }
};

TEST(LightRecords, NewAndChangedPhotosAreStoredUnchangedOnesSkipped) {
    it::TempDir dir;
    const auto path = [&](const char* n) { return (dir.path / n).string(); };
    it::write_photo(path("new.jpg"), 640, 480, {{"Exif.Image.Model", "X100"}, {"Exif.Image.Make", "FUJIFILM"}});
    it::write_photo(path("same.jpg"), 320, 200);
    it::write_photo(path("changed.jpg"), 320, 200);
    it::write_photo(path("only_width.jpg"), 300, 100, {{"Exif.Photo.PixelXDimension", "4000"}});
    it::write_sized(path("notes.xyz"), 60'000);  // no decoder knows it: stored with size 0 x 0
    FakeStore fake;
    // The file's own modification time marks it as unchanged, while 1.0 cannot match a file
    // written moments ago.
    fake.known[path("same.jpg")] = *media::file_mtime_seconds(path("same.jpg"));
    fake.known[path("changed.jpg")] = 1.0;
    // Six paths go in: same.jpg is skipped as unchanged and gone.jpg was never created, which
    // leaves four rows.
    const auto n = service::ensure_light_records(
        {path("new.jpg"), path("same.jpg"), path("changed.jpg"), path("only_width.jpg"), path("notes.xyz"), path("gone.jpg")},
        fake.store());
    ASSERT_TRUE(n) << n.error().message;
    EXPECT_EQ(*n, 4u);
    ASSERT_EQ(fake.writes.size(), 1u);
    std::map<std::string, db::PhotoRecord> by_path;
    for (const auto& r : fake.writes[0]) by_path[fs::path(r.file.path).filename().string()] = r;
    // Checked before the lookups below, because operator[] would quietly insert an empty record
    // for a missing name.
    ASSERT_EQ(by_path.size(), 4u);
    EXPECT_FALSE(by_path.contains("same.jpg"));
    const auto& fresh = by_path["new.jpg"];
    EXPECT_EQ(fresh.file.image_id, qm::core::photo_key(path("new.jpg")));
    // Make and model are joined with a space, make first, although the tags were written the other
    // way round.
    EXPECT_EQ(fresh.meta.camera, "FUJIFILM X100");
    EXPECT_EQ(fresh.meta.width, 640);
    EXPECT_EQ(fresh.meta.height, 480);
    EXPECT_EQ(fresh.file.file_size, static_cast<std::int64_t>(fs::file_size(path("new.jpg"))));
    EXPECT_EQ(fresh.file.content_hash, media::PhotoFile(path("new.jpg")).content_fingerprint())
        << "a photo moved before its vector is made is matched to its new path by its fingerprint";
    EXPECT_FALSE(fresh.has_embedding);
    EXPECT_FALSE(fresh.embedding);
    EXPECT_EQ(fresh.file.timestamp, fresh.file.mtime) << "no EXIF date and no date in the name";
    // EXIF gives only a width of 4000; mixing it with the header's height would yield 4000 x 100,
    // a shape the photo never had.
    EXPECT_EQ(by_path["only_width.jpg"].meta.width, 300) << "both sizes from the header when EXIF has one";
    EXPECT_EQ(by_path["only_width.jpg"].meta.height, 100);
    EXPECT_EQ(by_path["notes.xyz"].meta.width, 0);
    // The backfill would otherwise embed the old thumbnail for the rewritten row.
    EXPECT_EQ(fake.forgets, (std::vector<std::pair<std::string, std::size_t>>{{path("changed.jpg"), 0}}))
        << "only a rewritten photo's old content is forgotten, before its row says it is to be embedded";
}

TEST(LightRecords, BatchesOfFiveHundredAndAnUnreadableMapWritesNothing) {
    it::TempDir dir;
    std::vector<std::string> paths;
    // One more than a full batch of 500, so the pass must also flush a remainder of one.
    for (int i = 0; i < 501; ++i) {
        paths.push_back((dir.path / ("f" + std::to_string(i) + ".png")).string());
        it::write_sized(paths.back(), 16);
    }
    FakeStore fake;
    EXPECT_EQ(service::ensure_light_records(paths, fake.store()).value_or(0), 501u);
    ASSERT_EQ(fake.writes.size(), 2u);
    EXPECT_EQ(fake.writes[0].size(), 500u);
    EXPECT_EQ(fake.writes[1].size(), 1u);

    FakeStore broken;
    broken.map_fails = true;
    // The fallback of 1 would show up here if the pass returned an error: an unreadable map counts
    // as a successful pass with 0 rows.
    EXPECT_EQ(service::ensure_light_records(paths, broken.store()).value_or(1), 0u);
    EXPECT_TRUE(broken.writes.empty());
    FakeStore empty;
    // Empty input succeeds with 0 and makes no write call, not even one with an empty batch.
    EXPECT_EQ(service::ensure_light_records({}, empty.store()).value_or(1), 0u);
    EXPECT_TRUE(empty.writes.empty());
}

// The task a thumbnail generation run starts: detached on the blocking pool, its only output a
// failure; a worker that throws fails the pass instead of taking the process down.
TEST(LightRecords, TheDetachedTaskReportsAPassWhoseWorkerFailed) {
    it::TempDir dir;
    std::vector<std::string> paths;
    for (int i = 0; i < 501; ++i) {  // a worker writes the 500th row itself
        paths.push_back((dir.path / ("g" + std::to_string(i) + ".png")).string());
        it::write_sized(paths.back(), 16);
    }
    struct Case {
        const char* why;
        bool throws;
        std::optional<std::uint64_t> written;  // none: the pass fails
    };
    const Case cases[] = {
        {"a clean pass stores every new photo", false, 501},
        {"a throwing write fails the pass", true, std::nullopt},
    };
    for (const auto& c : cases) {
        FakeStore fake;
        fake.write_throws = c.throws;
        std::promise<Result<std::uint64_t>> outcome;
        auto answer = outcome.get_future();
        // The task reaches fake and outcome by reference, so both must live until it reports. It
        // must report once: a second set_value on the promise would throw.
        service::spawn_light_record_task(paths, fake.store(), [&](const Result<std::uint64_t>& n) { outcome.set_value(n); });
        // The bounded wait turns a report that never comes into a test failure instead of a hang.
        ASSERT_EQ(answer.wait_for(std::chrono::seconds(60)), std::future_status::ready) << c.why;
        const auto n = answer.get();
        if (c.written) {
            ASSERT_TRUE(n) << c.why << ": " << n.error().message;
            EXPECT_EQ(*n, *c.written) << c.why;
        } else {
            ASSERT_FALSE(n) << c.why;
            // The exception's text has to survive into the reported error; searching for it leaves
            // room for added context around it.
            EXPECT_NE(n.error().message.find("disk vanished"), std::string::npos) << n.error().message;
        }
    }
}

}  // namespace
