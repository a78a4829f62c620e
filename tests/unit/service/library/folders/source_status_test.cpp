// Source-folder status: the count rule, folder keys, the walk that counts images and
// thumbnails, and the book-keeping rules over a library database of its own.
#include <unistd.h>

#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include "service/indexing/work_resume.hpp"

#include "common/temp_dir.hpp"
#include "core/ui_events.hpp"
#include "db/source_rows.hpp"
#include "media/thumbnails/thumbnail_cache.hpp"
#include "service/library/photo_display_size.hpp"
#include "service/library/folders/source_status.hpp"
#include "common/settings_fixture.hpp"
#include "unit/db/db_fixture.hpp"

namespace fs = std::filesystem;
using namespace qm::service;
using qm_test::SettingsIpc;

namespace {

// Parent folders are made first because an ofstream creates none and would write nothing. The
// stream is a temporary, so it is flushed and closed at the end of its statement, and a walk
// started after the return sees the full size.
void file_of(const fs::path& p, std::size_t bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << std::string(bytes, '\0');
}

// The smallest size the walk takes for a photo: the disk test below writes one file a byte shorter
// and expects it to be passed over.
constexpr std::size_t kPhoto = 51'200;

// A library in a folder of its own for each test. The folder is declared before the database so
// that it exists when the database opens in it; destruction runs the other way round, which closes
// the database first.
struct SourceLibrary {
    qm_test::TempDir dir{"qm-sources"};
    std::unique_ptr<qm::db::LibraryDatabase> db = std::move(*qm::db::LibraryDatabase::open(dir / "photo_db.sqlite"));
    // Reads the table afresh on each call and returns a copy, so a test sees what is stored now.
    // The text must be the stored key itself: at() throws where there is no row, which ends the
    // test as failed.
    qm::SourceStatus row(const std::string& d) { return qm::db::list_source_statuses(*db)->at(d); }
    std::size_t rows() { return qm::db::list_source_statuses(*db)->size(); }
};

}  // namespace

TEST(SourceStatus, CountRuleKeysAndVocabulary) {
    // The counts are the photos on disk, the rows indexed and the thumbnails, in that order. The
    // expected words fit a margin of 50: thumbnails + 50 < total gives scanning, else rows + 50 <
    // total gives embedding, else done. So {200, 100, 160} passes the first test with 210 and
    // fails the second with 150.
    struct Case { SourceCounts c; const char* want; const char* why; };
    const Case cases[] = {
        {{0, 0, 0}, "done", "an empty folder is done"},
        {{200, 0, 100}, "scanning", "thumbnails lag"},
        {{200, 100, 160}, "embedding", "rows lag"},
        {{200, 160, 160}, "done", "within the margin"},
        {{100, 50, 50}, "done", "50 + 50 is not less than 100"},
        {{100, 100, 49}, "scanning", "49 + 50 is"},
        {{100, 0, 0}, "scanning", "thumbnails are tested first"},
    };
    for (const auto& c : cases) EXPECT_EQ(status_from_counts(c.c), c.want) << c.why;

        // The comparison is made on whole path steps with trailing separators dropped. A plain
        // prefix test would take /photos2 for a child of /photos, and a folder does not count as
        // below itself.
        EXPECT_TRUE(is_strict_subfolder("/photos/trip", "/photos/"));
    EXPECT_FALSE(is_strict_subfolder("/photos2", "/photos"));
    EXPECT_FALSE(is_strict_subfolder("/photos", "/photos/"));
    EXPECT_FALSE(is_strict_subfolder("/Photos/trip", "/photos")) << "folders differing in case are different folders";
    // Each stored word names its own state, and the state is written back as that word.
    const std::pair<std::string_view, SourceState> words[] = {{"pending", SourceState::pending},
                                                              {"scanning", SourceState::scanning},
                                                              {"embedding", SourceState::embedding},
                                                              {"done", SourceState::done},
                                                              {"error", SourceState::error}};
    for (const auto& [w, state] : words) {
        EXPECT_EQ(source_state_of(w), state) << w;
        EXPECT_EQ(qm::json::word_of(state), w);
    }
    // The lookup is exact, so another letter case or an empty text gives an empty optional and not
    // a default state.
    for (const char* w : {"stopped", "Done", ""}) EXPECT_FALSE(source_state_of(w)) << w;
    // The word "stopped" is unfinished although it names no state, so this test has to work on the
    // stored text. Turning the word into a SourceState first would lose it.
    for (const char* w : {"scanning", "embedding", "stopped"}) EXPECT_TRUE(unfinished_status(w)) << w;
    for (const char* w : {"pending", "done", "error", "Scanning", ""}) EXPECT_FALSE(unfinished_status(w)) << w;
}

// The tree mixes files that count with ones that must not, so a rule that fails shows up as a
// different total.
TEST(SourceStatus, CountsImagesAndThumbnailsOnDisk) {
    qm_test::TempDir tmp("qm-walk");
    const fs::path root = tmp / "Pics";
    // Two files at the top count, as extensions are compared without case. A byte too few, an
    // extension the walk does not take and a bare ".jpg", which the filesystem library reads as a
    // name without an extension, drop the next three.
    file_of(root / "a.jpg", kPhoto);
    file_of(root / "IMG.JPG", kPhoto);
    file_of(root / "small.jpg", kPhoto - 1);
    file_of(root / ".jpg", kPhoto);
    file_of(root / "photo.tif", kPhoto);
    // Sub-folders are walked, but the two system folders are skipped at the top and further down
    // alike. Each holds a file that would count anywhere else.
    file_of(root / "deep" / "b.heic", kPhoto);
    file_of(root / "System Volume Information" / "c.jpg", kPhoto);
    file_of(root / "deep" / "$Recycle.Bin" / "d.jpg", kPhoto);
    file_of(root / "Skip" / "e.jpg", kPhoto);
    // The walk has to notice that it has been here before; otherwise it would go round without end
    // or count the same photos again.
    fs::create_directory_symlink(root, root / "deep" / "loop");  // a link back to the top
    file_of(tmp / "thumbs" / "a.jpg.thumb", 10);

    // Maps a photo to its thumbnail by file name alone, which is enough here because the names in
    // the tree differ. The thumbs folder lies beside the root, so the walk does not meet it.
    const auto thumb = [&](std::string_view p) {
        return (tmp / "thumbs" / (fs::path(std::string(p)).filename().string() + ".thumb")).string();
    };
    const std::set<std::string> excluded{(root / "Skip").string()};
    // The pair is images first, then those whose mapped thumbnail file exists. The thumbs folder
    // holds a file for a.jpg and for no other photo.
    EXPECT_EQ(count_source_images(root, excluded, thumb), std::make_pair(std::uint64_t{3}, std::uint64_t{1}))
        << "a.jpg, IMG.JPG, deep/b.heic; one thumbnail";
    // Skip/e.jpg comes in as the fourth image, while the link and the system folders still add
    // nothing. A root that does not exist gives zeros and no error.
    EXPECT_EQ(count_source_images(root, {}, thumb).first, 4u) << "without the exclusion";
    EXPECT_EQ(count_source_images(tmp / "missing", {}, thumb), std::make_pair(std::uint64_t{0}, std::uint64_t{0}));
}

// The folder's status says how many photos its last walk passed over because their names are
// not valid UTF-8 (and leaves the key out when there are none, as the record's form was). The
// count is kept with the folder's record: a restart still shows it, a new walk replaces it.
TEST(SourceStatus, TheListingSaysHowManyNamesTheWalkSkipped) {
    SourceLibrary lib;
    qm_test::TempDir tmp("qm-names");
    const fs::path root = tmp / "Pics";
    file_of(root / "a.jpg", kPhoto);
    // The byte 0xff cannot occur in UTF-8, while size and extension are those of a photo, so the
    // name is the one reason to pass the file over. The dot after it also ends the hex escape in
    // the literal.
    file_of(root / "b-\xff.jpg", kPhoto);
    record_source_status(lib.db.get(), {root.string(), "done", 1, 1, 1, std::nullopt, std::nullopt});
    // The second folder is recorded but not walked, so the listing has one record with a count and
    // one without to compare.
    record_source_status(lib.db.get(), {(tmp / "Other").string(), "done", 1, 1, 1, std::nullopt, std::nullopt});
    refresh_source_status(lib.db.get(), root.string(), SourceState::done, std::nullopt, std::nullopt);
    EXPECT_EQ(lib.row(root.string()).skipped_non_utf8, std::optional<std::uint64_t>(1)) << "the walk's upsert stores it";
    auto listed = list_sources(lib.db.get());
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->sources.at(root.string()).skipped_non_utf8, std::optional<std::uint64_t>(1));
    EXPECT_FALSE(listed->sources.at((tmp / "Other").string()).skipped_non_utf8);
    const std::string form = qm::json::to_value(*listed).dump();
    EXPECT_NE(form.find(R"("skipped_non_utf8":1)"), std::string::npos) << form;
    // The first and the last place of the key are the same, so it occurs once in a text that lists
    // two folders.
    EXPECT_EQ(form.find("skipped_non_utf8"), form.rfind("skipped_non_utf8")) << "only where there are some";

    // A restart: the database opened again, and a folder this process never walked.
    const fs::path away = tmp / "Away";
    // Written through the database layer, past the service, as another run of the program would
    // have left it. The last field is the count of skipped names, here 3.
    ASSERT_TRUE(qm::db::upsert_source_status(*lib.db, away.string(), {"done", 2, 2, 2, 1700, false, {}, 3}));
    // The old database is closed before the file is opened again. The assignment alone would open
    // the second one while the first still held the file.
    lib.db.reset();
    lib.db = std::move(*qm::db::LibraryDatabase::open(lib.dir / "photo_db.sqlite"));
    listed = list_sources(lib.db.get());
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->sources.at(root.string()).skipped_non_utf8, std::optional<std::uint64_t>(1)) << "after a restart";
    EXPECT_EQ(listed->sources.at(away.string()).skipped_non_utf8, std::optional<std::uint64_t>(3))
        << "a count stored before this process started";
    refresh_source_status(lib.db.get(), away.string(), SourceState::done, std::nullopt, std::nullopt);
    EXPECT_EQ(lib.row(away.string()).skipped_non_utf8, std::optional<std::uint64_t>(3))
        << "a folder that is not there is not walked: its count stays";
    // The badly named file is still on disk here, but settling does not look: the count that stays
    // is the stored one.
    settle_source_done(lib.db.get(), root.string());
    EXPECT_EQ(lib.row(root.string()).skipped_non_utf8, std::optional<std::uint64_t>(1)) << "a stop without a walk keeps it";

    fs::remove(root / "b-\xff.jpg");
    refresh_source_status(lib.db.get(), root.string(), SourceState::done, std::nullopt, std::nullopt);
    // The field is empty again and not 0. An optional that holds 0 would count as true and fail
    // this check.
    EXPECT_FALSE(lib.row(root.string()).skipped_non_utf8) << "a new walk that meets none clears it";
    // The file lies in a sub-folder, so the count covers the whole tree below the source folder
    // and not its top alone.
    file_of(root / "Skip" / "c-\xfe.jpg", kPhoto);
    recount_source_record(lib.db.get(), root.string(), lib.dir.path);
    EXPECT_EQ(lib.row(root.string()).skipped_non_utf8, std::optional<std::uint64_t>(1)) << "a recount walks too";
}

TEST(SourceStatus, RecordKeepsOneRowPerSourceFolder) {
    SourceLibrary lib;
    auto* db = lib.db.get();
    // A report lists folder, word, total, rows indexed, thumbnails, error text and the stop flag.
    // An empty optional means that the reporter says nothing about that field, and the checks
    // below show what then happens to the stored value.
    record_source_status(db, {"/P/Trip", "scanning", 10, 0, 0, std::nullopt, true});
    record_source_status(db, {"/P", "embedding", 300, 10, 300, std::nullopt, std::nullopt});
    EXPECT_EQ(lib.rows(), 1u) << "recording the parent removes its sub-folder's row";
    // The rule holds in both orders of arrival: a parent that comes later replaces its child's
    // row, and a child that comes later is dropped. Either way one row covers the tree.
    record_source_status(db, {"/P/Trip", "done", 1, 1, 1, std::nullopt, std::nullopt});
    EXPECT_EQ(lib.rows(), 1u) << "a sub-folder of a source folder gets no row";
    record_source_status(db, {"/p/other", "done", 1, 1, 1, std::nullopt, std::nullopt});
    EXPECT_EQ(lib.rows(), 2u) << "another letter case is another folder";

    // A total of 0 is read as not known yet, so the 300 stored by the earlier report survives a
    // new scan that has counted nothing so far.
    record_source_status(db, {"/P", "scanning", 0, std::nullopt, std::nullopt, std::nullopt, true});
    EXPECT_EQ(lib.row("/P").total, 300u) << "a count of 0 keeps the stored count";
    EXPECT_TRUE(lib.row("/P").stopped_manually);
    record_source_status(db, {"/P", "embedding", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt});
    EXPECT_TRUE(lib.row("/P").stopped_manually) << "a word other than done keeps the stored flag";
    // The scanning and embedding reports up to here set no scan time. The done report that follows
    // is the first to store one, and the error after it leaves that time alone.
    EXPECT_FALSE(lib.row("/P").last_scan_at);
    record_source_status(db, {"/P", "done", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt});
    EXPECT_FALSE(lib.row("/P").stopped_manually) << "done without the flag stores false";
    EXPECT_TRUE(lib.row("/P").last_scan_at);
    record_source_status(db, {"/P", "error", std::nullopt, std::nullopt, std::nullopt, "disk gone", std::nullopt});
    EXPECT_EQ(lib.row("/P").error, "disk gone");
    EXPECT_TRUE(lib.row("/P").last_scan_at) << "the last scan time stays";

    record_source_status(nullptr, {"/X", "done", 1, 1, 1, std::nullopt, std::nullopt});  // not open: skipped
    // The same text comes back behind "error: " in the command test further down, so the two have
    // to change together.
    EXPECT_EQ(list_sources(nullptr).error().message, "read_db not initialized");
    EXPECT_EQ(list_sources(db)->sources.size(), 2u);
}

// Photos deleted to the Trash leave the disk: a folder whose record reads done is counted
// again, so its total is what the disk holds ("3 / 4" after one of four was deleted was wrong).
TEST(SourceStatus, ADoneFolderIsCountedAgainAfterPhotosLeftIt) {
    SourceLibrary lib;
    auto* db = lib.db.get();
    const fs::path done = lib.dir / "Done", running = lib.dir / "Running", unrecorded = lib.dir / "New";
    // The disk holds two photos in Done and one in each other folder, while the records claim 3
    // and 5. A recount of the running folder would therefore show as 1.
    for (const auto& d : {done, running, unrecorded}) file_of(d / "a.jpg", kPhoto);
    file_of(done / "b.jpg", kPhoto);
    record_source_status(db, {done.string(), "done", 3, 3, 3, std::nullopt, std::nullopt});
    record_source_status(db, {running.string(), "scanning", 5, 0, 0, std::nullopt, std::nullopt});
    refresh_done_folders(db, {done.string() + "/", running.string(), unrecorded.string()});
    EXPECT_EQ(lib.row(done.string()).total, 2u) << "found under its key, counted from the disk";
    EXPECT_EQ(lib.row(done.string()).status, "done");
    EXPECT_EQ(lib.row(running.string()).total, 5u) << "a folder under a run is left to the run";
    EXPECT_EQ(lib.rows(), 2u) << "a folder without a record gets none";
    refresh_done_folders(nullptr, {done.string()});  // not open: nothing
}

TEST(SourceStatus, HealRewritesWordsOutsideTheVocabulary) {
    SourceLibrary lib;
    // The rows go in through the database layer, which takes words outside the vocabulary. The
    // third row already has a known word and must not be counted among the healed.
    ASSERT_TRUE(qm::db::upsert_source_status(*lib.db, "/a", {"stopped", 0, 0, 0, 77, true, "e"}));
    ASSERT_TRUE(qm::db::upsert_source_status(*lib.db, "/b", {"busy", 500, 10, 500, std::nullopt, false, std::nullopt}));
    ASSERT_TRUE(qm::db::upsert_source_status(*lib.db, "/c", {"done", 1, 1, 1, std::nullopt, false, std::nullopt}));
    // The new word comes from the stored counts by the count rule: 0/0/0 gives done. For /b the
    // thumbnails suffice with 500 + 50, but 10 + 50 rows are less than 500, hence embedding. Scan
    // time, error and stop flag are left alone.
    EXPECT_EQ(heal_source_status_vocabulary(lib.db.get()), 2u);
    const auto a = lib.row("/a");
    EXPECT_EQ(a.status, "done");
    EXPECT_EQ(a.error, "e");
    EXPECT_EQ(a.last_scan_at, 77u);
    EXPECT_TRUE(a.stopped_manually);
    EXPECT_EQ(lib.row("/b").status, "embedding");
    EXPECT_EQ(heal_source_status_vocabulary(nullptr), 0u);
}

// Indexing work the window did not start (the start-up resume, an automatic batch, a run asked
// for by a command) ends in a refresh; the window hears of every stored change, with the records
// in the form sync_get_sources answers them, and the last event holds what is stored.
class SourceStatusEvents : public DbTest {
protected:
    // The base fixture is set up first. The listener keeps the folder events alone, under the
    // lock, so that a test may read the list while another thread sends.
    void SetUp() override {
        DbTest::SetUp();
        listener_ = qm::ui_events::subscribe([this](const qm::ui_events::Event& e) {
            if (e.name != kSourcesChangedEvent) return;
            std::lock_guard l(lock_);
            sent_.push_back(e.data);
        });
    }
    // The callback holds a pointer to this fixture, so it has to be gone before the members it
    // writes to are destroyed.
    void TearDown() override { qm::ui_events::unsubscribe(listener_); }
    std::vector<std::string> sent() {
        std::lock_guard l(lock_);
        return sent_;
    }
    // The listing as text, made from what the database holds at the call. A payload equal to it
    // shows that the event was sent with the new record already stored.
    std::string stored() { return qm::json::to_text(*list_sources(db.get())); }

private:
    std::uint64_t listener_ = 0;
    std::mutex lock_;
    std::vector<std::string> sent_;
};

TEST_F(SourceStatusEvents, ARunNotStartedByTheWindowLeavesTheFolderDoneAndTellsTheWindow) {
    const fs::path root = dir.path / "Pics";
    // Each photo exists both as a file and as a row, so the walk and the row count both come to 3.
    // No thumbnail is made, but 0 + 50 is not less than 3, so the count rule has nothing against
    // done.
    for (int i = 0; i < 3; ++i) {
        const fs::path photo = root / fmt::format("p{}.jpg", i);
        file_of(photo, kPhoto);
        add_photo(photo.string());
    }
    // An interrupted scan left the folder "scanning"; the resumed run has brought its rows in.
    ASSERT_TRUE(qm::db::upsert_source_status(*db, root.string(), {"scanning", 3, 0, 0, std::nullopt, false, std::nullopt}));
    refresh_source_status(db.get(), root.string(), SourceState::done, std::nullopt, false);
    const auto row = qm::db::list_source_statuses(*db)->at(root.string());
    EXPECT_EQ(row.status, "done");
    EXPECT_EQ(std::make_pair(row.total, row.indexed), std::make_pair(std::uint64_t{3}, std::uint64_t{3}));
    EXPECT_TRUE(row.last_scan_at);
    EXPECT_EQ(sent(), std::vector<std::string>{stored()});

    refresh_source_status(db.get(), root.string(), SourceState::error, "disk gone", std::nullopt);
    ASSERT_EQ(sent().size(), 2u) << "a failed batch is shown too";
    EXPECT_EQ(sent().back(), stored());
    EXPECT_EQ(qm::db::list_source_statuses(*db)->at(root.string()).status, "error");

    remove_source_status(db.get(), root.string());
    EXPECT_EQ(sent().back(), R"({"sources":{}})") << "a folder that left the library leaves the list";
}

// The automatic indexer's first walk of a burst found 20 of 80 photos in and recorded the count
// rule's "scanning"; its trailing walk was still owed when the program was stopped. The stop
// records the folder done without a walk, or the next start takes it for an interrupted scan and
// walks it again (each clean stop left one so).
TEST_F(SourceStatusEvents, AStopSettlesTheAutomaticIndexersFolderDoneWithoutAWalk) {
    const std::string root = (dir.path / "NotWalked").string();  // no folder on disk: a walk would count 0
    ASSERT_TRUE(qm::db::upsert_source_status(*db, root, {"scanning", 80, 20, 20, std::nullopt, false, std::nullopt}));
    // Ten more photos are in than the stored 20, as rows without files. That tells the two sources
    // apart: a row count gives 30, the record 20 and a walk 0.
    for (int i = 0; i < 30; ++i) add_photo(fmt::format("{}/p{}.jpg", root, i));
    ASSERT_EQ(sort_unfinished_sources(*list_sources(db.get()), {root}).to_resume, std::vector<std::string>{root});

    // By the count rule these numbers would still read scanning, as 20 thumbnails + 50 are less
    // than 80. The word done therefore comes from the settling itself, and the folder drops out of
    // the list to resume.
    settle_source_done(db.get(), root);
    const auto row = qm::db::list_source_statuses(*db)->at(root);
    EXPECT_EQ(row.status, "done");
    EXPECT_EQ(std::make_tuple(row.total, row.indexed, row.thumbnails),
              std::make_tuple(std::uint64_t{80}, std::uint64_t{30}, std::uint64_t{20}))
        << "the stored counts, the photos indexed counted again";
    EXPECT_TRUE(row.last_scan_at);
    EXPECT_TRUE(sort_unfinished_sources(*list_sources(db.get()), {root}).to_resume.empty());
    EXPECT_EQ(sent().back(), stored());
}

TEST_F(SourceStatusEvents, EveryStoredChangeIsSentAndNothingElse) {
    record_source_status(db.get(), {"/P", "scanning", 10, 0, 0, std::nullopt, true});
    // The payload is compared as text, so a changed key order fails too. The count of skipped
    // names has no key here because the record holds none.
    EXPECT_EQ(sent(), std::vector<std::string>{
                          R"({"sources":{"/P":{"status":"scanning","total":10,"indexed":0,"thumbnails":0,)"
                          R"("last_scan_at":null,"stopped_manually":true,"error":null,"reachable":false}}})"})
        << "the form of sync_get_sources' answer: the record's keys in their declared order, never sorted";
    record_source_status(db.get(), {"/P/Trip", "done", 1, 1, 1, std::nullopt, std::nullopt});
    record_source_status(nullptr, {"/X", "done", 1, 1, 1, std::nullopt, std::nullopt});
    EXPECT_EQ(sent().size(), 1u) << "a sub-folder's report and a closed library store nothing and say nothing";
    // A write through the database layer sends no event, so the second event can come from the
    // heal alone. A second heal finds no word to rewrite and stays silent.
    ASSERT_TRUE(qm::db::upsert_source_status(*db, "/Q", {"busy", 500, 10, 500, std::nullopt, false, std::nullopt}));
    EXPECT_EQ(heal_source_status_vocabulary(db.get()), 1u);
    ASSERT_EQ(sent().size(), 2u) << "the heal's rewrite is a change";
    EXPECT_EQ(sent().back(), stored());
    EXPECT_EQ(heal_source_status_vocabulary(db.get()), 0u);
    EXPECT_EQ(sent().size(), 2u);
}

TEST(PhotoDisplaySize, TurnsCancelInPairs) {
    // The user's turn is brought into one full circle, and the EXIF orientation turns the picture
    // too. Width and height change places when exactly one of the two is a quarter turn: 90 with
    // orientation 6 makes two, so 4000 x 3000 stays, while 180 with 8 makes one.
    struct Case { std::int32_t degrees; std::optional<std::uint32_t> orientation; DisplaySize want; const char* why; };
    const Case cases[] = {
        {0, 6, {3000, 4000}, "EXIF 6 turns"},
        {90, 6, {4000, 3000}, "two quarter turns cancel"},
        {270, 1, {3000, 4000}, "user turn alone"},
        {-90, std::nullopt, {3000, 4000}, "-90 is 270"},
        {180, 8, {3000, 4000}, "half turn does not transpose"},
        {450, std::nullopt, {3000, 4000}, "450 counts as 90"},
        {0, 3, {4000, 3000}, "orientation 3 keeps the axes"},
    };
    for (const auto& c : cases) EXPECT_EQ(display_size(4000, 3000, c.degrees, c.orientation), c.want) << c.why;
    EXPECT_EQ(display_size(0, 3000, 90, 6), DisplaySize{}) << "no stored size";
    EXPECT_EQ(photo_display_size(nullptr, "/x.jpg").error().message, "relational_db 未初始化");
}

// The UI's reports and the listing through the commands; the database of this process is not
// opened, so the commands answer as before start-up finished.
TEST_F(SettingsIpc, SourceCommandsBeforeTheDatabaseOpens) {
    EXPECT_EQ(answer("sync_get_sources"), "error: read_db not initialized");
    EXPECT_EQ(answer("get_photo_display_size", {{"path", "/p/a.jpg"}}), "error: relational_db 未初始化");
    // The folder is checked before the database is needed, so the answer names the argument
    // although the library is closed.
    EXPECT_TRUE(answer("update_source_status", {{"dir", "/etc/passwd"}, {"status", "scanning"}})
                    .starts_with("error: invalid args `dir` for command `update_source_status`"))
        << "no source folder is configured here";
    // /p is no source folder either, yet the answer names the total: the arguments are read and
    // checked for form before the folder is looked at.
    EXPECT_TRUE(answer("update_source_status", {{"dir", "/p"}, {"status", "done"}, {"total", -1}})
                    .starts_with("error: invalid args `total` for command `update_source_status`"));
    EXPECT_TRUE(answer("update_source_status", {{"dir", "/p"}}).starts_with("error: invalid args `status`"));
}

// "done" without counts: the real counts decide the word.
TEST_F(SettingsIpc, UpdateSourceStatusCountsTheDisk) {
    qm_test::TempDir tmp("qm-update");
    SourceLibrary lib;
    const fs::path root = tmp / "Pics";
    for (int i = 0; i < 200; ++i) file_of(root / fmt::format("p{}.jpg", i), kPhoto);
    // The update takes no thumbnail layout as an argument, so the files are put where the layout
    // of the whole process looks for them.
    const auto& layout = qm::media::thumbnail_layout();
    for (int i = 0; i < 100; ++i) file_of(layout.thumbnail_path_for((root / fmt::format("p{}.jpg", i)).string()), 10);

    // The reported done does not stand: 100 thumbnails + 50 are less than 200 photos, so the
    // folder is stored as scanning.
    update_source_status(lib.db.get(), {root.string(), "done", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                        std::nullopt});
    auto r = lib.row(root.string());
    EXPECT_EQ(r.status, "scanning");
    EXPECT_EQ(r.total, 200u);
    EXPECT_EQ(r.thumbnails, 100u);

    update_source_status(lib.db.get(), {root.string(), "stopped", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                        std::nullopt});
    EXPECT_EQ(lib.row(root.string()).status, "scanning") << "a word outside the vocabulary is replaced";
    // An error is stored as reported, with its text. The counts have no say in it, although they
    // would still give scanning.
    update_source_status(lib.db.get(), {root.string(), "error", std::nullopt, std::nullopt, std::nullopt, "boom",
                                        std::nullopt});
    EXPECT_EQ(lib.row(root.string()).status, "error");
    EXPECT_EQ(lib.row(root.string()).error, "boom");
    update_source_status(lib.db.get(), {(tmp / "gone").string(), "done", std::nullopt, std::nullopt, std::nullopt,
                                        std::nullopt, std::nullopt});
    EXPECT_EQ(lib.row((tmp / "gone").string()).status, "done") << "a missing folder counts 0: done";
}

// A report names a source folder or a folder below one; any other text is refused and stores nothing.
TEST(SourceReports, OnlySourceFoldersAndTheirSubFoldersAreRecorded) {
    qm_test::TempDir tmp("qm-reports");
    const std::string pics = (tmp / "Pictures").string();
    fs::create_directories(tmp / "Pictures" / "2024" / "trip");
    // The second source is not on disk and ends in a separator. A source folder is matched by its
    // text, so it is accepted while its drive is away; a folder below one has to exist.
    const std::vector<std::string> sources = {pics, "/media/disk/DCIM/"};
    struct Case { std::string dir; bool accepted; const char* why; };
    // The NUL case passes its length because the string would otherwise end at its first byte. A
    // system call would read that path as the source folder itself, so the text must be refused
    // before any such call.
    const Case cases[] = {
        {pics, true, "a source folder"},
        {pics + "/", true, "with a trailing separator"},
        {"/media/disk/DCIM", true, "a source folder on an unplugged drive, given with a separator"},
        {pics + "/2024/trip", true, "a folder below one"},
        {pics + "/2025", false, "no such folder below one"},
        {"/etc/passwd", false, "outside every source folder"},
        {pics + "2", false, "a sibling whose name starts alike"},
        {pics + "/../Pictures/2024", false, "a dot-dot step"},
        {pics + "/./2024", false, "a dot step"},
        {pics + std::string("\0/2024", 6), false, "a NUL"},
        {pics + "/" + std::string(100'000, 'a'), false, "100 KB of name below a source folder"},
        {"", false, "empty"},
    };
    for (const auto& c : cases) {
        // Without a database an accepted report stores nothing and still succeeds, which leaves
        // the check of the folder as the one thing that decides the result.
        const auto r = report_source_status(nullptr, {c.dir, "scanning", {}, {}, {}, {}, {}}, sources);
        EXPECT_EQ(r.has_value(), c.accepted) << c.why;
        if (!r) {
            EXPECT_EQ(r.error().code, qm::ErrorCode::invalid_argument) << c.why;
        }
    }
}
