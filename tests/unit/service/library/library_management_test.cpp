// Library management over small fixture trees: exclusions, suggestions, clearing the index,
// deletion (with a stand-in Trash), the purge's volume rule, file facts and opening.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <mutex>

#include <gtest/gtest.h>

#include "common/config_temp_dir.hpp"
#include "common/settings_fixture.hpp"
#include "common/temp_dir.hpp"
#include "core/config.hpp"
#include "core/shared_state.hpp"
#include "core/sqlite/sql_statement.hpp"
#include "core/ui_events.hpp"
#include "db/album_rows.hpp"
#include "db/photo_library.hpp"
#include "db/favourite_rows.hpp"
#include "db/rating_rows.hpp"
#include "db/row_maintenance.hpp"
#include "db/tag_rows.hpp"
#include "db/source_rows.hpp"
#include "service/library/scope/dir_exclusions.hpp"
#include "service/library/folders/dir_suggestions.hpp"
#include "service/library/removals/index_clearing.hpp"
#include "service/library/removals/index_removal.hpp"
#include "service/library/removals/missing_photo_purge.hpp"
#include "service/library/removals/photo_deletion.hpp"
#include "service/library/removals/removal_journal.hpp"
#include "service/library/photo_file_facts.hpp"
#include "service/library/result_files.hpp"
#include "service/library/settings_save.hpp"
#include "service/library/folders/source_status.hpp"
#include "service/tagging/auto_tag.hpp"

namespace lm {

namespace fs = std::filesystem;
using namespace qm::service;
using qm_test::SettingsIpc;
using nlohmann::json;

// Gives the outcome as its JSON word, so the tables below can hold plain text and a failed check
// prints something readable.
std::string_view purge_word(qm::PurgeOutcome o) { return qm::json::word_of(o); }

// Large enough for the walk over a source folder to count the file as a photo. It is the default
// size below, so a fixture file counts unless a test asks for another size.
constexpr std::size_t kPhoto = 51'200;

// Makes the parent folders first, as an ofstream creates none. The content is no image; the tests
// here depend on names, sizes and whether the file exists.
void file_of(const fs::path& p, std::size_t bytes = kPhoto) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << std::string(bytes, 'p');
}

// Everything below `root` is in scope, as the asset scope does after realpath.
ScopeCheck scope_under(const fs::path& root) {
    // The root is resolved once, when the check is made, and must exist by then. A path is
    // resolved with its links, so a link is judged by where it leads, and one that does not exist
    // is refused like one outside. The "/" added to the root keeps a sibling such as Photos2 out
    // of Photos.
    return [root = fs::canonical(root)](const fs::path& p) -> qm::Result<fs::path> {
        std::error_code ec;
        auto real = fs::canonical(p, ec);
        if (ec) return qm::fail("outside {}", p.string());
        const auto r = real.string();
        if (r == root.string() || r.starts_with(root.string() + "/")) return real;
        return qm::fail("outside {}", p.string());
    };
}

// One library per test, with rows, thumbnails and database in a folder of its own. The order of
// the members matters: the folder comes before the database that opens in it, and both before the
// parts that use them.
struct Library {
    qm_test::TempDir dir{"qm-library"};
    std::unique_ptr<qm::db::LibraryDatabase> db = std::move(*qm::db::LibraryDatabase::open(dir / "photo_db.sqlite"));
    // The photo library asks for the database through a function on each use, and that function
    // holds the address of this struct, so a Library must stay where it was built. The second
    // function gives a null vector store: these tests run without one.
    qm::db::PhotoLibrary photos{[this] { return db.get(); }, [] { return std::shared_ptr<qm::db::VecStore>(); }};
    qm::media::ThumbnailLayout thumbs{dir / "thumbnails"};

    // Adds rows for paths that need not exist on disk. The path doubles as the image id, which
    // keeps the ids apart. A failed ASSERT leaves this helper and not the calling test, though the
    // test is still marked as failed.
    void index(std::initializer_list<std::string> paths) {
        std::vector<qm::db::PhotoRecord> rows;
        for (const auto& p : paths) {
            qm::db::PhotoRecord r;
            r.file.path = p;
            r.file.image_id = p;
            rows.push_back(r);
        }
        ASSERT_TRUE(photos.add_light_rows(rows));
    }
    std::size_t rows() { return qm::db::get_all_paths(*db)->size(); }
    // Puts a few bytes where the layout expects the photo's thumbnail. The tests ask whether the
    // file exists and do not read it.
    void thumbnail_of(const std::string& photo) { file_of(thumbs.thumbnail_path_for(photo), 10); }
};

TEST(DirExclusions, TextsComeBackAsSavedUnderTheFolderKey) {
    TempDir cfg;
    write_text(cfg.path / "config.json", R"({"image_dirs":["/p/Photos"]})");
    // The list mixes a repeated text with one that ends in a slash. Repeats are dropped, while the
    // texts are kept as written, so /p/Photos/b/ comes back with its slash.
    ASSERT_TRUE(save_dir_exclusions("/p/Photos/", {"/p/Photos/a", "/p/Photos/b/", "/p/Photos/a"}, cfg.path));
    EXPECT_EQ(get_dir_exclusions("/p/Photos", cfg.path), (std::vector<std::string>{"/p/Photos/a", "/p/Photos/b/"}))
        << "a trailing slash is the same key; a repeated text comes back once";
    EXPECT_TRUE(get_dir_exclusions("/p/photos", cfg.path).empty()) << "another case is another folder";
    ASSERT_TRUE(save_dir_exclusions("/p/Photos", {}, cfg.path));
    EXPECT_TRUE(get_dir_exclusions("/p/Photos", cfg.path).empty());
    EXPECT_EQ(read_text(cfg.path / "config.json").find("excluded_subdirs\":{\"/p"), std::string::npos)
        << "an empty list removes the key";

    // A save has to read the whole file first, because it writes the other settings back along
    // with the list. If it went on after a failed read, it would replace the file and lose them.
    write_text(cfg.path / "config.json", "{not json");
    EXPECT_FALSE(save_dir_exclusions("/p/Photos", {"/p/Photos/a"}, cfg.path)) << "an unreadable file is an error";
    EXPECT_EQ(read_text(cfg.path / "config.json"), "{not json") << "and is left as it was";
    // Reading is more lenient than saving: settings that do not read give an empty list and no
    // error.
    EXPECT_TRUE(get_dir_exclusions("/p/Photos", cfg.path).empty());
}

// An exclusion names a folder below the source folder; any other text (it used to be stored
// as a path) is refused with the argument named, and nothing is saved.
TEST(DirExclusions, OnlyFoldersBelowTheSourceFolderAreAccepted) {
    TempDir cfg;
    write_text(cfg.path / "config.json", R"({"image_dirs":["/p/Photos"]})");
    // The third field is the argument that the message must name, with positions counted from 0.
    // In the first case the text at position 0 is fine and still not saved: one bad text refuses
    // the whole list.
    struct Case { std::string dir; std::vector<std::string> excluded; const char* named; const char* why; };
    const Case cases[] = {
        {"/p/Photos", {"/p/Photos/a", ""}, "excluded[1]", "an empty text"},
        {"/p/Photos", {"a"}, "excluded[0]", "a relative name"},
        {"/p/Photos", {"/p/Photos"}, "excluded[0]", "the folder itself"},
        {"/p/Photos", {"/p/Photos2/a"}, "excluded[0]", "a folder beside it that shares its name's start"},
        {"/p/Photos", {"/p/Other"}, "excluded[0]", "a folder outside it"},
        {"/p/Photos", {"/p/Photos/../Other"}, "excluded[0]", "a .. step out of it"},
        {"/p/Photos", {"/p/Photos/./a"}, "excluded[0]", "a . step"},
        {"Photos", {"Photos/a"}, "dir", "a relative source folder"},
        {"", {"/a"}, "dir", "no source folder"},
        {"/etc", {"/etc/ssh"}, "dir", "a folder that is no source folder"},
        {"/p/Photos/a", {"/p/Photos/a/b"}, "dir", "a folder below a source folder is none itself"},
        {"/p/photos", {"/p/photos/a"}, "dir", "another letter case is another folder"},
    };
    // The cases share one settings file, and it is compared with its first text after the last of
    // them, so a single save along the way would show.
    for (const auto& c : cases) {
        auto saved = save_dir_exclusions(c.dir, c.excluded, cfg.path);
        ASSERT_FALSE(saved) << c.why;
        EXPECT_EQ(saved.error().code, qm::ErrorCode::invalid_argument) << c.why;
        EXPECT_NE(saved.error().message.find(c.named), std::string::npos) << c.why << ": " << saved.error().message;
    }
    EXPECT_EQ(read_text(cfg.path / "config.json"), R"({"image_dirs":["/p/Photos"]})") << "nothing was saved";
    EXPECT_TRUE(save_dir_exclusions("/p/Photos/", {"/p/Photos/a/b", "/p/Photos/c/"}, cfg.path)) << "deeper folders are fine";
    // /gone is not a source folder, yet an empty list is taken for it. Otherwise the entry of a
    // folder that has left the settings could not be cleared.
    EXPECT_TRUE(save_dir_exclusions("/gone", {}, cfg.path)) << "an empty list clears any folder's entry";
}

// Excluding a sub-folder takes its photos out of the library at once, as removing a folder
// would; they used to stay listed and searchable until a full rebuild. A photo that another
// source folder still holds stays, and so do the photos beside the excluded folder.
TEST(DirExclusions, ExcludingASubfolderTakesItsPhotosOut) {
    Library lib;
    TempDir cfg;
    // The second source folder lies inside keep, which the test excludes from the first. It shows
    // that photos are kept per source folder and not by the exclusion alone.
    write_text(cfg.path / "config.json", R"({"image_dirs":["/p/Photos","/p/Photos/keep/inner"]})");
    // Everything a removal touches goes in together: the photo library, its database, the
    // checkpoint file of the indexing run, the thumbnails and the folder of the settings.
    const IndexPlaces places{lib.photos, lib.db.get(), lib.dir / "embed_checkpoint", lib.thumbs, cfg.path};
    lib.index({"/p/Photos/a.jpg", "/p/Photos/trip/b.jpg", "/p/Photos/trip/day/c.jpg", "/p/Photos/tripx/d.jpg",
               "/p/Photos/keep/e.jpg", "/p/Photos/keep/inner/f.jpg"});
    lib.thumbnail_of("/p/Photos/trip/b.jpg");
    // Three photos leave: two below trip, one of them a level deeper, and keep/e.jpg. The file
    // keep/inner/f.jpg lies below an excluded folder too, but its own source folder still holds
    // it.
    auto gone = set_dir_exclusions(places, "/p/Photos", {"/p/Photos/trip", "/p/Photos/keep"});
    ASSERT_TRUE(gone) << gone.error().message;
    EXPECT_EQ(*gone, 3u);
    auto left = *qm::db::get_all_paths(*lib.db);
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"/p/Photos/a.jpg", "/p/Photos/keep/inner/f.jpg", "/p/Photos/tripx/d.jpg"}))
        << "trip and keep leave, but tripx beside them and what /p/Photos/keep/inner still holds";
    EXPECT_FALSE(fs::exists(lib.thumbs.thumbnail_path_for("/p/Photos/trip/b.jpg")));
    EXPECT_EQ(get_dir_exclusions("/p/Photos", cfg.path), (std::vector<std::string>{"/p/Photos/trip", "/p/Photos/keep"}));

    // The list is checked before anything is taken out, so a refused one leaves both rows and
    // settings alone.
    EXPECT_FALSE(set_dir_exclusions(places, "/p/Photos", {"/elsewhere"})) << "a refused list removes nothing";
    EXPECT_EQ(lib.rows(), 3u);
}

// The folder's record follows an exclusion at once, whatever run it is in: the counts say what
// is left in view, the word, stop flag and last scan time stay. Clearing the list brings the
// photos back into the totals; a folder without a record gets none.
TEST(DirExclusions, TheFolderRecordIsCountedAgainAtOnce) {
    struct Case { const char* word; bool stopped; };
    const Case cases[] = {{"done", false}, {"scanning", false}, {"embedding", true}};
    for (const auto& c : cases) {
        Library lib;
        TempDir cfg, tree;
        const std::string root = (tree / "Photos").string();
        // Four photos on disk, three of them below old, each with a row. The disk count and the
        // row count can then move apart in the steps that follow.
        for (const char* f : {"a.jpg", "old/b.jpg", "old/c.jpg", "old/deep/d.jpg"}) file_of(tree / "Photos" / f);
        write_text(cfg.path / "config.json", json{{"image_dirs", {root}}}.dump());
        const IndexPlaces places{lib.photos, lib.db.get(), lib.dir / "embed_checkpoint", lib.thumbs, cfg.path};
        lib.index({root + "/a.jpg", root + "/old/b.jpg", root + "/old/c.jpg", root + "/old/deep/d.jpg"});
        // The values are the word, total, rows indexed, thumbnails, scan time, stop flag and
        // error. 1234 is a time that no clock would give during the test, so a fresh scan time
        // would show.
        const qm::db::SourceStatusUpsert before{c.word, 4, 4, 4, 1234, c.stopped, std::nullopt};
        ASSERT_TRUE(qm::db::upsert_source_status(*lib.db, root, before));

        // Total and rows both fall from 4 to 1: the walk passes old by and the rows below it have
        // been removed.
        ASSERT_TRUE(set_dir_exclusions(places, root, {root + "/old"})) << c.word;
        auto row = qm::db::list_source_statuses(*lib.db)->at(root);
        EXPECT_EQ(row.status, c.word) << "the run's word stays";
        EXPECT_EQ(std::tuple(row.total, row.indexed), std::tuple(1u, 1u)) << c.word << ": only a.jpg is left";
        EXPECT_EQ(row.last_scan_at, std::optional<std::uint64_t>(1234)) << c.word;
        EXPECT_EQ(row.stopped_manually, c.stopped) << c.word;

        // Clearing the list makes the walk see all four files again, but the three rows are not
        // put back. They return when the folder is indexed, so the record reads 4 on disk and 1
        // indexed.
        ASSERT_TRUE(set_dir_exclusions(places, root, {})) << c.word;
        row = qm::db::list_source_statuses(*lib.db)->at(root);
        EXPECT_EQ(std::tuple(row.total, row.indexed), std::tuple(4u, 1u)) << c.word << ": back on disk, not yet indexed";
        EXPECT_EQ(row.status, c.word) << c.word;

        // The file goes and its row stays. The recount must store the 0 it finds, unlike a report
        // through record_source_status, where a total of 0 keeps the stored count.
        fs::remove(tree / "Photos/a.jpg");
        ASSERT_TRUE(set_dir_exclusions(places, root, {root + "/old"})) << c.word;
        row = qm::db::list_source_statuses(*lib.db)->at(root);
        EXPECT_EQ(std::tuple(row.total, row.indexed), std::tuple(0u, 1u))
            << c.word << ": no photo left in view on disk reads 0, not the last count";
    }
    // A second, fresh library without a record for the folder, so an upsert made by the recount
    // would show as a new row.
    Library lib;
    TempDir cfg, tree;
    file_of(tree / "Photos/old/b.jpg");
    const std::string root = (tree / "Photos").string();
    write_text(cfg.path / "config.json", json{{"image_dirs", {root}}}.dump());
    const IndexPlaces places{lib.photos, lib.db.get(), lib.dir / "embed_checkpoint", lib.thumbs, cfg.path};
    ASSERT_TRUE(set_dir_exclusions(places, root, {root + "/old"}));
    EXPECT_TRUE(qm::db::list_source_statuses(*lib.db)->empty()) << "no record is made";
}

TEST(DirSuggestions, KnownFoldersThatExistSortedOnce) {
    // Three spellings of one folder become one entry, because doubled separators, dot steps and a
    // trailing slash are taken out before the comparison. Letter case is kept, and an empty
    // optional, a folder the system does not name, adds nothing.
    std::vector<std::string> list;
    dedup_candidate_dirs(list, "/home/me/Pictures");
    dedup_candidate_dirs(list, "/home/me/Pictures/");
    dedup_candidate_dirs(list, "/home/me//./Pictures");
    dedup_candidate_dirs(list, "/home/me/pictures");
    dedup_candidate_dirs(list, std::nullopt);
    EXPECT_EQ(list, (std::vector<std::string>{"/home/me/Pictures", "/home/me/pictures"}));

    qm_test::TempDir home("qm-home");
    for (const char* d : {"Pictures/Screenshots", "Desktop", "OneDrive/相机胶卷", "Downloads"})
        fs::create_directories(home / d);
    file_of(home / "Pictures/Camera Roll", 10);  // a file, not a folder
    // The desktop folder is left unset and still turns up in the result: Desktop and OneDrive are
    // also looked for below the profile folder. Documents is set but missing on disk, and Camera
    // Roll is a file, so neither is suggested.
    qm::platform::KnownFolders known;
    known.profile = home.path;
    known.pictures = home / "Pictures";
    known.downloads = home / "Downloads";
    known.documents = home / "Documents";  // missing
    const std::string h = home.path.string();
    EXPECT_EQ(suggest_image_dirs(known),
              (std::vector<std::string>{h + "/Desktop", h + "/Downloads", h + "/OneDrive", h + "/OneDrive/相机胶卷",
                                        h + "/Pictures", h + "/Pictures/Screenshots"}));
    // Without any known folder there is no place to look, and the list is empty.
    EXPECT_TRUE(suggest_image_dirs({}).empty());
}

TEST(UserDirs, EntriesOfUserDirsFile) {
    // The parser gets the text and the home folder as arguments, so no file of the real user is
    // read. $HOME is replaced by that folder, an absolute path is taken as it stands, and the
    // comment at the top is passed over.
    const auto k = qm::platform::parse_user_dirs(
        "# written by xdg-user-dirs-update\n"
        "XDG_PICTURES_DIR=\"$HOME/Bilder\"\n"
        "XDG_DESKTOP_DIR=\"$HOME/\"\n"
        "XDG_DOWNLOAD_DIR=\"/data/dl\"\n"
        "XDG_DOCUMENTS_DIR=Docs\n",
        "/home/me");
    EXPECT_EQ(k.profile, fs::path("/home/me"));
    EXPECT_EQ(k.pictures, fs::path("/home/me/Bilder"));
    EXPECT_FALSE(k.desktop) << "naming home itself switches the folder off";
    EXPECT_EQ(k.downloads, fs::path("/data/dl"));
    EXPECT_FALSE(k.documents) << "an unquoted value is not of the file's form";
}

TEST(IndexClearing, ClearsWholeOrByFolderAndWaitsForNoIndexingRun) {
    Library lib;
    TempDir cfg;
    write_text(cfg.path / "config.json",
               R"({"image_dirs":["/p/Photos","/p/photos"],"excluded_subdirs":{"/p/Photos":["/p/Photos/x"]}})");
    const IndexPlaces places{lib.photos, lib.db.get(), lib.dir / "embed_checkpoint", lib.thumbs, cfg.path};
    // Two photos belong to the folder, one lies in a folder that differs in letter case and one in
    // a folder whose name starts alike. The last two have to survive the folder's removal.
    lib.index({"/p/Photos/a.jpg", "/p/Photos/trip/b.jpg", "/p/photos/c.jpg", "/p/Photos2/d.jpg"});
    lib.thumbnail_of("/p/Photos/a.jpg");
    lib.thumbnail_of("/p/photos/c.jpg");
    SourceReport report;
    report.dir = "/p/Photos";
    report.status = "done";
    record_source_status(lib.db.get(), report);

    {
        // Holds the lock of the indexing run to the end of this block, as a running job would.
        // Both removals answer busy at once and do not wait, and the same call works as soon as
        // the block has let the lock go.
        auto running = qm::core::embed_task_lock().try_lock();
        ASSERT_TRUE(running);
        auto refused = delete_dir_index(places, "/p/Photos");
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().code, qm::ErrorCode::busy);
        EXPECT_EQ(clear_all_index(places).error().code, qm::ErrorCode::busy);
        EXPECT_EQ(lib.rows(), 4u) << "nothing changes while indexing runs";
    }

    // The trailing slash names the same folder. With the rows go the thumbnails, the folder's
    // status record and its exclusions, which the next checks look at one by one.
    auto removed = delete_dir_index(places, "/p/Photos/");
    ASSERT_TRUE(removed) << removed.error().message;
    EXPECT_EQ(*removed, 2u) << "the folder and its sub-folder, not /p/photos or /p/Photos2";
    EXPECT_FALSE(fs::exists(lib.thumbs.thumbnail_path_for("/p/Photos/a.jpg")));
    EXPECT_TRUE(fs::exists(lib.thumbs.thumbnail_path_for("/p/photos/c.jpg")));
    EXPECT_TRUE(qm::db::list_source_statuses(*lib.db)->empty());
    EXPECT_TRUE(get_dir_exclusions("/p/Photos", cfg.path).empty());
    // A folder without photos is no error; it removes 0.
    EXPECT_EQ(*delete_dir_index(places, "/p/Empty"), 0u);

    // A checkpoint left from an indexing run describes rows that the clearing takes away, so it
    // must go with them.
    file_of(places.checkpoint, 10);
    auto cleared = clear_all_index(places);
    ASSERT_TRUE(cleared);
    // The two photos left by the folder removal: /p/photos/c.jpg and /p/Photos2/d.jpg.
    EXPECT_EQ(*cleared, 2u);
    EXPECT_EQ(lib.rows(), 0u);
    EXPECT_FALSE(fs::exists(places.checkpoint));
    EXPECT_EQ(qm::core::load_config(cfg.path)->image_dirs.size(), 2u) << "source folders stay";

    // The same places without a database. The answer is an error and not a count of 0, so a caller
    // can tell a closed library from an empty one.
    const IndexPlaces closed{lib.photos, nullptr, places.checkpoint, lib.thumbs, cfg.path};
    EXPECT_EQ(clear_all_index(closed).error().code, qm::ErrorCode::not_ready);
}

// An empty folder text names no folder (a blank entry of a hand-edited settings file); on Linux
// its key plus "/" would otherwise begin every stored path. The root folder itself still works.
TEST(IndexClearing, AnEmptyFolderTextRemovesNoPhotos) {
    Library lib;
    TempDir cfg;
    const IndexPlaces places{lib.photos, lib.db.get(), lib.dir / "embed_checkpoint", lib.thumbs, cfg.path};
    lib.index({"/p/Photos/a.jpg", "/q/b.jpg"});
    struct Case { std::string dir; std::uint64_t removed; std::size_t left; const char* why; };
    // Both cases work on the same library, so their order counts: the empty text must leave both
    // photos there for the root to remove.
    const Case cases[] = {
        {"", 0, 2, "no folder at all"},
        {"/", 2, 0, "the root holds every photo"},
    };
    for (const auto& c : cases) {
        auto removed = delete_dir_index(places, c.dir);
        ASSERT_TRUE(removed) << removed.error().message;
        EXPECT_EQ(*removed, c.removed) << c.why;
        EXPECT_EQ(lib.rows(), c.left) << c.why;
    }
}

// Nested source folders share photos: taking one folder out leaves in the library what the other
// still lists (unless that one excludes it), or those photos would vanish until the next start.
TEST(IndexClearing, PhotosThatAnotherSourceFolderHoldsStay) {
    // The folder that is taken out, the photos that must be left, in sorted order, and the reason.
    struct Case {
        std::string removed;
        std::vector<std::string> left;
        const char* why;
    };
    const std::vector<Case> cases = {
        {"/p/Photos/Trip", {"/p/Other/o.jpg", "/p/Photos/Trip/a.jpg", "/p/Photos/x.jpg"}, "the outer folder still holds them"},
        {"/p/Photos", {"/p/Other/o.jpg", "/p/Photos/Trip/a.jpg", "/p/Photos/Trip/private/b.jpg"}, "the inner folder still holds its own"},
        {"/p/Other", {"/p/Photos/Trip/a.jpg", "/p/Photos/Trip/private/b.jpg", "/p/Photos/x.jpg"}, "no other folder shares them"},
    };
    // Each case starts from the same four photos. Taking out Trip removes one of them:
    // private/b.jpg is excluded from the outer folder, so no source holds it any more, while a.jpg
    // stays with /p/Photos. Taking out /p/Photos removes x.jpg alone, as Trip itself excludes
    // nothing.
    for (const auto& c : cases) {
        Library lib;
        TempDir cfg;
        write_text(cfg.path / "config.json",
                   R"({"image_dirs":["/p/Photos","/p/Photos/Trip","/p/Other"],)"
                   R"("excluded_subdirs":{"/p/Photos":["/p/Photos/Trip/private"]}})");
        const IndexPlaces places{lib.photos, lib.db.get(), lib.dir / "embed_checkpoint", lib.thumbs, cfg.path};
        lib.index({"/p/Photos/x.jpg", "/p/Photos/Trip/a.jpg", "/p/Photos/Trip/private/b.jpg", "/p/Other/o.jpg"});
        auto removed = delete_dir_index(places, c.removed);
        ASSERT_TRUE(removed) << removed.error().message;
        auto left = *qm::db::get_all_paths(*lib.db);
        // Sorted before the comparison, so the result does not hang on the order in which rows are
        // read.
        std::sort(left.begin(), left.end());
        EXPECT_EQ(left, c.left) << c.removed << ": " << c.why;
        EXPECT_EQ(*removed, 4 - c.left.size()) << c.removed;
    }
}

// The events the UI hears while one is alive, as name and payload text.
struct HeardEvents {
    // The mutex and the list come before the id on purpose. The id's initialiser subscribes, and
    // from then on the callback may run and needs both of them.
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> events;
    std::uint64_t id = qm::ui_events::subscribe([this](const qm::ui_events::Event& e) {
        std::lock_guard lock(mutex);
        events.emplace_back(e.name, e.data);
    });
    // Ends the subscription before the members are destroyed. The callback holds the address of
    // this object, which therefore must not be moved either.
    ~HeardEvents() { qm::ui_events::unsubscribe(id); }
    // Copies the payloads of one event in the order of arrival, under the lock, so the caller can
    // look at them while more events come in.
    std::vector<std::string> payloads(std::string_view name) {
        std::lock_guard lock(mutex);
        std::vector<std::string> out;
        for (const auto& [n, d] : events)
            if (n == name) out.push_back(d);
        return out;
    }
};

// Every road that takes photos out of the index tells the UI which ones and how many are left,
// so the grid, the selection and the counts follow without a reload.
TEST(RemovalNotice, EachRoadAnnouncesThePhotosThatLeftAndTheCountLeft) {
    // One road out of the index: its name, the call that takes it and the exact payload expected.
    // The calls return a count, so that the loop can treat them alike.
    struct Case {
        const char* road;
        std::function<qm::Result<std::uint64_t>(const IndexPlaces&)> run;
        const char* payload;
    };
    const Case cases[] = {
        {"folder removal", [](const IndexPlaces& p) { return delete_dir_index(p, "/p/Trip"); },
         R"({"paths":["/p/Trip/a.jpg","/p/Trip/b.jpg"],"total":2})"},
        {"exclusion", [](const IndexPlaces& p) { return set_dir_exclusions(p, "/p/Photos", {"/p/Photos/old"}); },
         R"({"paths":["/p/Photos/old/c.jpg"],"total":3})"},
        {"start-up clean-up", [](const IndexPlaces& p) -> qm::Result<std::uint64_t> {
             // This road has two steps, as finishing acts on noted folders alone. It answers with
             // the paths that went, and their number is passed on to match the other roads.
             const std::vector<std::string> gone_folder{"/p/Gone"};
             if (auto n = note_removal_areas(*p.database, gone_folder); !n) return std::unexpected(n.error());
             auto gone = finish_noted_removals(p);
             if (!gone) return std::unexpected(gone.error());
             return gone->size();
         },
         R"({"paths":["/p/Gone/e.jpg"],"total":4})"},
    };
    for (const auto& c : cases) {
        Library lib;
        TempDir cfg;
        write_text(cfg.path / "config.json", R"({"image_dirs":["/p/Photos","/p/Trip"]})");
        const IndexPlaces places{lib.photos, lib.db.get(), lib.dir / "embed_checkpoint", lib.thumbs, cfg.path};
        lib.index({"/p/Trip/a.jpg", "/p/Trip/b.jpg", "/p/Photos/old/c.jpg", "/p/Photos/d.jpg"});
        // The fifth photo exists for this road alone, which is why its total reads 4 after one
        // removal. The other two start from four photos and end at 2 and 3.
        if (std::string_view(c.road) == "start-up clean-up") lib.index({"/p/Gone/e.jpg"});
        // The listener starts once the rows are in, so it hears what the removal itself says.
        HeardEvents heard;
        auto removed = c.run(places);
        ASSERT_TRUE(removed) << c.road << ": " << removed.error().message;
        EXPECT_EQ(heard.payloads("photos-removed"), std::vector<std::string>{c.payload}) << c.road;
        // The same call runs again with a new listener. It succeeds and finds no photo to take
        // out, and an event with an empty list would be one too many.
        HeardEvents again;
        ASSERT_TRUE(c.run(places)) << c.road;
        EXPECT_TRUE(again.payloads("photos-removed").empty()) << c.road << ": nothing left, nothing said";
    }
}

// What the user made for a photo, as the tables hold it: its row, tags, favourite, rating and album entry.
struct UserFacts {
    // Each list is one table's content as sorted text, with name or rating joined to the path. The
    // default comparison below then finds a lost row, a changed value or an extra one.
    std::vector<std::string> photos, tags, favorites, rated, album;
    bool operator==(const UserFacts&) const = default;
};
// Holds the connection for all five queries, so the lists describe the same moment. A query that
// fails ends in value(), which throws, and so cannot pass for an empty table.
UserFacts user_facts(qm::db::LibraryDatabase& db) {
    auto conn = db.lock_connection();
    auto column = [&](const char* sql) { return qm::core::Statement::prepare(*conn, sql)->collect_texts().value(); };
    return {column("SELECT path FROM photos ORDER BY path"), column("SELECT path || ':' || name FROM tags ORDER BY 1"),
            column("SELECT path FROM favorites ORDER BY path"),
            column("SELECT path || ':' || rating FROM photos WHERE rating > 0 ORDER BY path"),
            column("SELECT path FROM album_photos ORDER BY path")};
}

// The start finishes only the removals that were noted. Settings that are missing, empty, do not
// read, or list other folders (reset, restored from a backup, edited by hand) say nothing about
// which photos the user took out: every photo stays with all it carries.
TEST(StartUpCleanUp, PhotosOutsideTheSourcesStayUnlessTheirRemovalWasNoted) {
    struct Case {
        const char* settings;  // nullptr: no config.json
        const char* why;
    };
    const Case cases[] = {
        {nullptr, "no settings file (deleted, a fresh home folder)"},
        {"", "an empty file"},
        {"{ not json", "a file that does not read"},
        {"{}", "no image_dirs at all"},
        {R"({"image_dirs":[]})", "an empty folder list"},
        {R"({"image_dirs":["/p/Other"]})", "an older backup naming another folder"},
        {R"({"image_dirs":["/p/Photos"],"excluded_subdirs":{"/p/Photos":["/p/Photos/private"]}})",
         "an exclusion written by hand"},
    };
    for (const auto& c : cases) {
        Library lib;
        TempDir cfg;
        // Without this write the folder has no settings file at all, which is a case of its own
        // beside the empty file.
        if (c.settings != nullptr) write_text(cfg.path / "config.json", c.settings);
        const IndexPlaces places{lib.photos, lib.db.get(), lib.dir / "embed_checkpoint", lib.thumbs, cfg.path};
        lib.index({"/p/Photos/a.jpg", "/p/Photos/private/b.jpg", "/p/Trip/c.jpg"});
        // Tags, a favourite, a rating, an album and a thumbnail are spread over the photos, so a
        // removal would show in more than the photo table. The photo in /p/Trip carries most of
        // them and lies in none of the folders that the cases list.
        ASSERT_TRUE(qm::db::replace_tags(*lib.db, {{"杭州之旅", {"/p/Trip/c.jpg"}}, {"夏天", {"/p/Photos/a.jpg"}}}));
        ASSERT_TRUE(qm::db::replace_favorites(*lib.db, {"/p/Photos/private/b.jpg"}));
        ASSERT_TRUE(qm::db::set_rating(*lib.db, "/p/Trip/c.jpg", 4));
        ASSERT_TRUE(qm::db::replace_albums(*lib.db, {{"trip", "Trip", "/p/Trip/c.jpg", {"/p/Trip/c.jpg"}, 1}}));
        lib.thumbnail_of("/p/Trip/c.jpg");
        const UserFacts before = user_facts(*lib.db);

        // Nothing is noted here, so the call succeeds with an empty list even where the settings
        // do not read. With notes waiting, the same settings are an error, as the next test shows.
        auto gone = finish_noted_removals(places);
        ASSERT_TRUE(gone) << c.why << ": " << gone.error().message;
        EXPECT_TRUE(gone->empty()) << c.why;
        EXPECT_EQ(user_facts(*lib.db), before) << c.why;
        EXPECT_TRUE(fs::exists(lib.thumbs.thumbnail_path_for("/p/Trip/c.jpg"))) << c.why;
        // The count needs settings that load, so this part is passed over where they do not. It
        // reports photos outside the sources and takes none out: at least /p/Trip/c.jpg is counted
        // in the cases that get here.
        if (auto config = qm::core::load_config(cfg.path)) {
            auto outside = count_photos_outside_sources(places, *config);
            ASSERT_TRUE(outside) << c.why;
            EXPECT_EQ(lib.rows(), 3u) << c.why << ": counting removes nothing";
            EXPECT_GT(*outside, 0u) << c.why;
        }
    }
}

// A noted removal (a folder taken out of the settings, a sub-folder excluded) that a kill cut
// short is finished at the next start: its photos go, and the note with them. A folder listed
// again keeps its photos, an unplugged card of the settings keeps its own, and a photo outside
// every source that no removal noted stays. Settings that do not read finish nothing and keep
// the note for a start that can read them.
TEST(StartUpCleanUp, ANotedRemovalIsFinishedAndOnlyIt) {
    Library lib;
    TempDir cfg;
    qm_test::TempDir away("qm-away");
    const std::string card = (away / "media/CARD/DCIM").string();  // never created: unmounted
    const std::string listed = R"({"image_dirs":["/p/Photos","/p/Back",")" + card +
                               R"("],"excluded_subdirs":{"/p/Photos":["/p/Photos/private"]}})";
    write_text(cfg.path / "config.json", listed);
    const IndexPlaces places{lib.photos, lib.db.get(), lib.dir / "embed_checkpoint", lib.thumbs, cfg.path};
    // Seven photos, one for each reason to go or to stay: listed, on an absent card, noted,
    // excluded, starting like a noted folder, listed again, and outside without a note.
    lib.index({"/p/Photos/a.jpg", card + "/b.jpg", "/p/Removed/c.jpg", "/p/Photos/private/d.jpg", "/p/Removed2/e.jpg",
               "/p/Back/f.jpg", "/p/Elsewhere/g.jpg"});
    lib.thumbnail_of("/p/Removed/c.jpg");
    const std::vector<std::string> noted{"/p/Removed/", "/p/Photos/private", "/p/Back"};
    ASSERT_TRUE(note_removal_areas(*lib.db, noted));
    // The slash does not make it another folder, so no second note is made and the first text
    // stays as it was given.
    ASSERT_TRUE(note_removal_areas(*lib.db, std::vector<std::string>{"/p/Removed"})) << "noted once";
    EXPECT_EQ(*noted_removal_areas(*lib.db), noted);

    // Without the list of sources it cannot be told whether a noted folder has been listed again,
    // as /p/Back has. Going ahead would take out photos that the user still wants, so the call
    // answers not_ready and changes nothing.
    for (const char* unreadable : {"{ not json", ""}) {
        write_text(cfg.path / "config.json", unreadable);
        auto refused = finish_noted_removals(places);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().code, qm::ErrorCode::not_ready);
        EXPECT_EQ(lib.rows(), 7u);
        EXPECT_EQ(noted_removal_areas(*lib.db)->size(), 3u) << "kept for a start that reads the settings";
    }
    write_text(cfg.path / "config.json", listed);
    // With the settings readable the same notes are worked off. /p/Back is noted but listed, so
    // its photo stays and its note goes.
    auto gone = finish_noted_removals(places);
    ASSERT_TRUE(gone) << gone.error().message;
    std::sort(gone->begin(), gone->end());
    EXPECT_EQ(*gone, (std::vector<std::string>{"/p/Photos/private/d.jpg", "/p/Removed/c.jpg"}))
        << "the removed folder and the exclusion; /p/Removed2 only begins like a noted folder";
    auto left = *qm::db::get_all_paths(*lib.db);
    std::sort(left.begin(), left.end());
    std::vector<std::string> kept{card + "/b.jpg", "/p/Back/f.jpg", "/p/Elsewhere/g.jpg", "/p/Photos/a.jpg", "/p/Removed2/e.jpg"};
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(left, kept);
    EXPECT_FALSE(fs::exists(lib.thumbs.thumbnail_path_for("/p/Removed/c.jpg")));
    EXPECT_TRUE(noted_removal_areas(*lib.db)->empty()) << "a finished removal leaves no note";
    // The two photos that belong to no source stay in the library and are counted. The photo on
    // the absent card is not among them, since its folder is still listed.
    EXPECT_EQ(*count_photos_outside_sources(places, *qm::core::load_config(cfg.path)), 2u) << "/p/Removed2, /p/Elsewhere";
}

// The roads that take a folder's photos out leave its note once they are out; a failed save
// takes back what it noted.
TEST(StartUpCleanUp, TheRemovalRoadsClearTheirNotes) {
    Library lib;
    TempDir cfg;
    write_text(cfg.path / "config.json", R"({"image_dirs":["/p/Photos"]})");
    const IndexPlaces places{lib.photos, lib.db.get(), lib.dir / "embed_checkpoint", lib.thumbs, cfg.path};
    lib.index({"/p/Trip/a.jpg", "/p/Photos/old/b.jpg", "/p/Photos/c.jpg"});
    // Two notes, of which the calls below concern one. The second shows that a removal clears the
    // note of its own folder and no other.
    ASSERT_TRUE(note_removal_areas(*lib.db, std::vector<std::string>{"/p/Trip", "/p/Kept"}));
    // The note was made without the slash and is still found.
    ASSERT_TRUE(delete_dir_index(places, "/p/Trip/"));
    EXPECT_EQ(*noted_removal_areas(*lib.db), std::vector<std::string>{"/p/Kept"});
    // /p/Photos/old is noted and cleared again within this call, so the list of notes looks the
    // same before and after.
    ASSERT_TRUE(set_dir_exclusions(places, "/p/Photos", {"/p/Photos/old"}));
    EXPECT_EQ(*noted_removal_areas(*lib.db), std::vector<std::string>{"/p/Kept"});
    EXPECT_EQ(lib.rows(), 1u);

    write_text(cfg.path / "config.json", "{ not json");
    // The folder is noted before the settings are saved, so that a kill in between leaves a trace.
    // When the save fails the exclusion does not exist, and a note left behind would take out the
    // photos at the next start.
    EXPECT_FALSE(set_dir_exclusions(places, "/p/Photos", {"/p/Photos/new"})) << "the settings do not read";
    EXPECT_EQ(*noted_removal_areas(*lib.db), std::vector<std::string>{"/p/Kept"}) << "nothing left noted";
    ASSERT_TRUE(clear_removal_areas(*lib.db, std::vector<std::string>{"/p/Kept/"}));
    EXPECT_TRUE(noted_removal_areas(*lib.db)->empty());
}

// The folder settings save the list without a folder before its photos go: the save notes the
// folder, a folder listed again leaves the note, and a refused save notes nothing.
TEST_F(SettingsIpc, AFolderThatLeavesTheListIsNotedForRemoval) {
    Library lib;
    write_config(R"({"image_dirs":["/p/A","/p/B/"]})");
    // The old list and the new one are compared by folder key: /p/A is missing from the new one
    // and gets a note, while /p/B matches /p/B/.
    ASSERT_TRUE(save_ui_settings(json{{"image_dirs", {"/p/B"}}}, lib.db.get()));
    EXPECT_EQ(*noted_removal_areas(*lib.db), std::vector<std::string>{"/p/A"}) << "/p/B/ and /p/B are one folder";
    ASSERT_TRUE(save_ui_settings(json{{"theme", "dark"}}, lib.db.get()));
    EXPECT_EQ(*noted_removal_areas(*lib.db), std::vector<std::string>{"/p/A"}) << "no folder list, no change";
    // The folder comes back with a trailing slash, and its note is found and taken away all the
    // same. Its photos then stay at the next start.
    ASSERT_TRUE(save_ui_settings(json{{"image_dirs", {"/p/B", "/p/A/"}}}, lib.db.get()));
    EXPECT_TRUE(noted_removal_areas(*lib.db)->empty()) << "listed again";
    // The text for a number makes the whole save fail, including the folder list beside it, so no
    // folder has left and none may be noted.
    EXPECT_FALSE(save_ui_settings(json{{"image_dirs", {"/p/B"}}, {"photos_per_page", "many"}}, lib.db.get()));
    EXPECT_TRUE(noted_removal_areas(*lib.db)->empty()) << "the save was refused: /p/A is still listed";
    EXPECT_NE(config_text().find("/p/A/"), std::string::npos);
    // Without a database there is nowhere to keep a note. The settings are saved all the same, and
    // the call succeeds.
    ASSERT_TRUE(save_ui_settings(json{{"image_dirs", json::array()}}, nullptr)) << "before the library opens";
}

// Covers follow a folder removal: an album whose cover left takes its first photo left, a smart
// album loses its cover until next opened; the albums' own lists are the user's and stay.
TEST(RemovalNotice, CoversMoveOffPhotosThatLeftWithTheirFolder) {
    Library lib;
    TempDir cfg;
    write_text(cfg.path / "config.json", R"({"image_dirs":["/p/Photos","/p/Trip"]})");
    const IndexPlaces places{lib.photos, lib.db.get(), lib.dir / "embed_checkpoint", lib.thumbs, cfg.path};
    lib.index({"/p/Trip/a.jpg", "/p/Trip/b.jpg", "/p/Photos/c.jpg"});
    // An entry holds id, name, cover, photos and a number. The albums lose their cover with photos
    // left, lose cover and last photo, and lose a photo that is not the cover.
    const std::vector<qm::AlbumEntry> albums = {
        {"cover-left", "A", "/p/Trip/a.jpg", {"/p/Trip/a.jpg", "/p/Trip/b.jpg", "/p/Photos/c.jpg"}, 1},
        {"all-left", "B", "/p/Trip/b.jpg", {"/p/Trip/b.jpg"}, 2},
        {"cover-stays", "C", "/p/Photos/c.jpg", {"/p/Trip/a.jpg", "/p/Photos/c.jpg"}, 3},
    };
    ASSERT_TRUE(qm::db::replace_albums(*lib.db, albums));
    {
        // The block gives the connection back before the removal starts, which needs the same
        // database. The two smart albums go in by SQL, one with a cover that leaves and one with a
        // cover that stays.
        auto conn = lib.db->lock_connection();
        ASSERT_TRUE(conn);
        ASSERT_TRUE(qm::core::exec_batch(*conn, "INSERT INTO smart_albums (id, name, icon, rule_json, cover, created_at) "
                                                "VALUES ('s1','S','','{}','/p/Trip/a.jpg',1), ('s2','T','','{}','/p/Photos/c.jpg',2)"));
    }
    HeardEvents heard;
    ASSERT_TRUE(delete_dir_index(places, "/p/Trip"));
    auto after = *qm::db::get_albums(*lib.db);
    ASSERT_EQ(after.size(), 3u);
    // The first two photos of the list have left, so the cover passes to the third.
    EXPECT_EQ(after[0].cover, std::optional<std::string>("/p/Photos/c.jpg")) << "the first photo left";
    EXPECT_EQ(after[1].cover, std::nullopt) << "no photo left: no cover";
    EXPECT_EQ(after[2].cover, std::optional<std::string>("/p/Photos/c.jpg"));
    EXPECT_EQ(after[0].photos, albums[0].photos) << "the list stays as the user made it";
    auto conn = lib.db->lock_connection();
    ASSERT_TRUE(conn);
    auto smart = qm::core::Statement::prepare(*conn, "SELECT cover FROM smart_albums ORDER BY id");
    ASSERT_TRUE(smart);
    // An album without a cover holds no value, while a smart album holds an empty text. s1 comes
    // first, as the rows are read by id.
    EXPECT_EQ(*smart->collect_texts(), (std::vector<std::string>{"", "/p/Photos/c.jpg"}));
    // The covers of two albums changed, and the UI is told once, with the new cover in the
    // payload.
    const auto changed = heard.payloads("bridge:sync-changed:albums");
    ASSERT_EQ(changed.size(), 1u) << "the UI hears the covers moved";
    EXPECT_NE(changed[0].find(R"("cover":"/p/Photos/c.jpg")"), std::string::npos) << changed[0];
}

// A removable drive built from a folder and a mount table written by the test. The rule gets the
// root under which it finds that table and the area where drives are mounted, so the mounts of the
// real machine play no part.
struct Drive {
    qm_test::TempDir dir{"qm-drive"};
    fs::path source = dir / "media/usb/Photos";
    fs::path proc = dir / "proc-root";
    VolumeRule rule{proc, {(dir / "media").string()}};
    // Writes the table anew in the form of /proc/self/mountinfo. The line for / is there in both
    // states; the one for the drive comes and goes. The files are not touched, so mount state and
    // folder content can disagree, as the tests need.
    void mounted(bool yes) {
        std::string info = "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n";
        if (yes) info += "40 22 8:17 / " + (dir / "media/usb").string() + " rw - vfat /dev/sdb1 rw\n";
        write_text(proc / "proc/self/mountinfo", info);
    }
};

TEST(MissingPhotoPurge, OnlyAReachableDriveLosesItsPhotos) {
    Library lib;
    Drive drive;
    // The second file keeps the source folder from being empty, which the rule reads as a drive
    // that is away.
    file_of(drive.source / "keep.jpg");
    drive.mounted(true);
    std::vector<std::string> removed_paths;
    bool index_fails = false;
    // The callback takes the place of the index: it notes what it is asked to remove, or fails
    // when the flag is set. The flag is captured by reference, so the test can switch it between
    // calls.
    PurgeDeps deps{{drive.source.string()}, drive.rule, lib.thumbs, [&](std::span<const std::string> p)
                   -> qm::Result<std::uint64_t> {
                       if (index_fails) return qm::fail("database is locked");
                       removed_paths.insert(removed_paths.end(), p.begin(), p.end());
                       return 1;
                   }};
    const std::string gone = (drive.source / "gone.jpg").string();
    lib.thumbnail_of(gone);
    struct Case { std::string path; bool mounted; const char* status; const char* why; };
    // The photo that is gone is first asked about with the drive away and purged last, so the
    // refusals before it must leave its row and thumbnail alone.
    const Case cases[] = {
        {(drive.source / "keep.jpg").string(), true, "file_present", "the file is there"},
        {gone, false, "volume_unreachable", "mountinfo says the drive is gone"},
        {"/elsewhere/x.jpg", true, "volume_unreachable", "no source folder holds it"},
        {gone, true, "purged", "a present drive"},
    };
    for (const auto& c : cases) {
        // The table is rewritten before each call, so the answer has to come from the state of the
        // mounts now and not from an earlier look.
        drive.mounted(c.mounted);
        EXPECT_EQ(purge_word(purge_missing_photo(deps, c.path).status), c.status) << c.why;
    }
    // One removal in four calls: the index was not asked about the photos that stayed.
    EXPECT_EQ(removed_paths, std::vector<std::string>{gone});
    EXPECT_FALSE(fs::exists(lib.thumbs.thumbnail_path_for(gone)));

    // The drive is present and the file is gone, so the failed callback alone decides the answer.
    index_fails = true;
    EXPECT_EQ(purge_word(purge_missing_photo(deps, gone).status), "uncertain") << "a failed removal is never purged";
    index_fails = false;
    // The mount table still names the drive here. An empty source folder is enough to doubt that
    // the photos are gone, because a mount folder without its drive looks the same.
    fs::remove(drive.source / "keep.jpg");
    EXPECT_EQ(purge_word(purge_missing_photo(deps, gone).status), "volume_unreachable") << "an empty source folder";
}

// The start-up reconciliation hands over every photo of an unplugged drive at once: the drive is
// looked at once, not a photo at a time, and the photos left in place are told once by kind.
TEST(MissingPhotoPurge, ManyPhotosOfAnAwayDriveAreKeptWithOneLookAtTheDrive) {
    Library lib;
    Drive drive;
    drive.mounted(false);
    // This folder lies outside the mount area and holds a file, so its missing photos count as
    // gone whatever the mount table says.
    const fs::path home = lib.dir / "Pictures";
    file_of(home / "here.jpg");
    std::vector<std::string> removed;
    std::mutex removed_lock;
    PurgeDeps deps{{drive.source.string(), home.string()}, drive.rule, lib.thumbs, [&](std::span<const std::string> p)
                   -> qm::Result<std::uint64_t> {
                       // The lock keeps the list whole if the purge calls back from several
                       // threads. The list is sorted below for the same reason, as the order may
                       // then vary.
                       std::lock_guard lock(removed_lock);
                       removed.insert(removed.end(), p.begin(), p.end());
                       return 1;
                   }};
    std::vector<std::string> paths;
    for (int i = 0; i < 500; ++i) paths.push_back((drive.source / ("IMG_" + std::to_string(i) + ".jpg")).string());
    paths.push_back((home / "gone-1.jpg").string());
    paths.push_back((home / "here.jpg").string());
    paths.push_back((home / "gone-2.jpg").string());
    // Of 503 paths two are purged: 500 lie on the absent drive, and here.jpg is still on disk.
    EXPECT_EQ(purge_many(deps, paths, 4), 2u);
    std::sort(removed.begin(), removed.end());
    EXPECT_EQ(removed, (std::vector<std::string>{(home / "gone-1.jpg").string(), (home / "gone-2.jpg").string()}))
        << "the drive's photos stay, the reachable folder's vanished ones go";

    // The first three paths are photos of the drive. The tally gathers their refusals by kind, so
    // three become one line at info level that carries the number and the root.
    qm::log::FailureTally tally("quillmere_lib::test", "[Purge]");
    for (int i = 0; i < 3; ++i) EXPECT_EQ(purge_word(purge_missing_photo(deps, paths[i], &tally).status), "volume_unreachable");
    const auto lines = tally.summary();
    ASSERT_EQ(lines.size(), 1u) << "three photos, one kind, one line";
    EXPECT_EQ(lines[0].level, qm::log::Level::info);
    EXPECT_TRUE(lines[0].text.starts_with("[Purge] 3 张: 原图 NotFound 但卷不可达，跳过清理 (root=")) << lines[0].text;
}

// The walk follows links to folders, so a source folder may reach a removable drive through a
// link inside it; once the drive is unplugged the link leads nowhere while the source folder
// itself is still there.
TEST(MissingPhotoPurge, ALinkToAnUnpluggedDriveKeepsThePhotosBehindIt) {
    Library lib;
    Drive drive;
    const fs::path pictures = lib.dir / "Pictures";
    file_of(pictures / "home.jpg");
    // The parent is the folder where the drive is mounted, and it stays when the drive goes. The
    // link is made to a folder inside it that does not exist yet, which a symbolic link allows.
    fs::create_directories(drive.source.parent_path());
    fs::create_directory_symlink(drive.source, pictures / "usb");
    fs::create_directory_symlink(drive.source.parent_path(), pictures / "usb-root");
    // Two ways to the drive: one link leads to a folder on it and dangles once it is away, the
    // other leads to the mount folder, which stays there empty. Both have to be followed before
    // the mounts are asked.
    const std::string behind = (pictures / "usb/gone.jpg").string();
    const std::string at_root = (pictures / "usb-root/gone.jpg").string();
    std::vector<std::string> removed;
    PurgeDeps deps{{pictures.string()}, drive.rule, lib.thumbs, [&](std::span<const std::string> p)
                   -> qm::Result<std::uint64_t> {
                       removed.insert(removed.end(), p.begin(), p.end());
                       return 1;
                   }};
    struct Case { bool plugged; std::string path; const char* status; const char* why; };
    const Case cases[] = {
        {false, behind, "volume_unreachable", "the link leads nowhere"},
        {false, at_root, "volume_unreachable", "the link leads to an empty mount folder"},
        {true, behind, "purged", "the drive is there, the photo is not"},
        {true, at_root, "purged", "the link leads to the mounted drive"},
    };
    for (const auto& c : cases) {
        // Plugging in takes a file on the drive and a line in the mount table. Unplugging removes
        // the photo folder as well, but leaves the mount folder, as a real drive would.
        if (c.plugged) file_of(drive.source / "other.jpg");
        else fs::remove_all(drive.source);
        drive.mounted(c.plugged);
        EXPECT_EQ(purge_word(purge_missing_photo(deps, c.path).status), c.status) << c.why;
    }
    EXPECT_EQ(removed, (std::vector<std::string>{behind, at_root}));

    // A source folder that is itself a link into the mount area is judged where it leads: a
    // folder left there on the system's disk is no drive.
    file_of(drive.source / "left-behind.jpg");
    drive.mounted(false);
    // The folder exists and holds a file, so neither a dangling link nor emptiness gives it away.
    // The mount table alone separates the two answers that follow.
    fs::create_directory_symlink(drive.source, lib.dir / "Camera");
    const PurgeDeps linked{{(lib.dir / "Camera").string()}, drive.rule, lib.thumbs, deps.remove_from_index};
    EXPECT_EQ(purge_word(purge_missing_photo(linked, (lib.dir / "Camera/gone.jpg").string()).status), "volume_unreachable");
    drive.mounted(true);
    EXPECT_EQ(purge_word(purge_missing_photo(linked, (lib.dir / "Camera/gone.jpg").string()).status), "purged");

    fs::remove_all(drive.source);
    drive.mounted(false);
    // The rule also guards deletion. Both callbacks would succeed here, so the path can fail only
    // because the photo is not known to be gone.
    DeleteDeps del{{scope_under(lib.dir.path), {pictures.string()}, lib.db.get(), drive.rule}, lib.thumbs,
                   [](const fs::path&) -> qm::Result<void> { return {}; },
                   [](std::span<const std::string> p) -> qm::Result<std::uint64_t> { return p.size(); }};
    EXPECT_EQ(delete_photos(del, {behind}).failed, std::vector<std::string>{behind})
        << "a photo behind an unplugged drive is not known to be gone";
}

// /run/media lies on /run, a file system in memory that is always mounted: a folder left behind
// there (or written there once the drive is gone) is no drive.
TEST(MissingPhotoPurge, OnlyAMountAtOrBelowTheMountAreaCountsAsTheDrive) {
    Library lib;
    qm_test::TempDir dir("qm-run-media");
    const fs::path run = dir / "run";
    const fs::path area = run / "media";
    const fs::path source = area / "u/DISK/Photos";
    file_of(source / "left-behind.jpg");
    const std::string gone = (source / "gone.jpg").string();
    PurgeDeps deps{{source.string()}, VolumeRule{dir / "proc-root", {area.string()}}, lib.thumbs,
                   [](std::span<const std::string>) -> qm::Result<std::uint64_t> { return 1; }};
    // The lines build up the mount table of each case. In the first, the nearest mount that holds
    // the source is /run, which lies above the area and so proves no drive, although the folder is
    // there and not empty.
    const std::string root_fs = "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n";
    const std::string run_fs = "25 22 0:24 / " + run.string() + " rw - tmpfs tmpfs rw\n";
    struct Case { std::string mounts; const char* status; const char* why; };
    const Case cases[] = {
        {root_fs + run_fs, "volume_unreachable", "only /run's memory file system holds the folder"},
        {root_fs + run_fs + "40 25 8:17 / " + (area / "u/DISK").string() + " rw - vfat /dev/sdb1 rw\n", "purged",
         "the drive is mounted below the area"},
        {root_fs + "30 22 8:33 / " + area.string() + " rw - ext4 /dev/sdc1 rw\n", "purged",
         "a disk mounted on the area itself"},
    };
    for (const auto& c : cases) {
        write_text(dir / "proc-root/proc/self/mountinfo", c.mounts);
        EXPECT_EQ(purge_word(purge_missing_photo(deps, gone).status), c.status) << c.why;
    }
}

TEST(PhotoDeletion, TrashesLibraryPhotosOnlyAndForgetsWhatLeft) {
    Library lib;
    qm_test::TempDir root("qm-delete");
    const fs::path src = root / "Photos";
    const std::string a = (src / "a.jpg").string(), b = (src / "b.jpg").string(), stuck = (src / "stuck.jpg").string();
    file_of(a, kPhoto);
    // Five bytes more than the first file, so the freed total of 2 * 51,200 + 5 = 102,405 shows
    // that both sizes were added. The missing photo adds nothing.
    file_of(b, kPhoto + 5);
    file_of(stuck);
    file_of(root / "outside.jpg");
    // A folder and a link, both with a photo's name, so the extension alone must not let them
    // through. The link leads to a photo that is deleted in the same call and still has to fail
    // itself.
    fs::create_directories(src / "album.jpg");
    fs::create_symlink(a, src / "link.jpg");
    lib.thumbnail_of(a);
    std::vector<std::string> trashed, forgotten;
    // The first group says what may be deleted: scope, source folders, database and volume rule.
    // Then come the thumbnails, the call that trashes a file and the one that forgets the rows.
    DeleteDeps deps{{scope_under(src), {src.string()}, lib.db.get(), {}}, lib.thumbs,
                    [&](const fs::path& p) -> qm::Result<void> {
                        if (p == stuck) return qm::fail("Trash not supported on this drive");
                        // The file is really removed, so the check at the end can tell what was
                        // trashed from what was left.
                        trashed.push_back(p.string());
                        fs::remove(p);
                        return {};
                    },
                    [&](std::span<const std::string> p) -> qm::Result<std::uint64_t> {
                        // Assigned and not appended: the list equals all deleted photos afterwards
                        // only if they were handed over in one call.
                        forgotten.assign(p.begin(), p.end());
                        return p.size();
                    }};
    const std::string missing = (src / "missing.jpg").string();
    lib.index({missing});  // a library photo whose file went before the delete
    const auto r = delete_photos(deps, {a, (root / "outside.jpg").string(), (src / "album.jpg").string(),
                                        (src / "link.jpg").string(), stuck, b, missing});
    // In the order of the request, with the missing photo among them: its file was gone before,
    // but the library held a row for it. It is forgotten and not trashed.
    EXPECT_EQ(r.deleted, (std::vector<std::string>{a, b, missing}));
    EXPECT_EQ(r.failed.size(), 4u) << "outside, a folder, a link, a file the Trash refused";
    EXPECT_EQ(r.freed_bytes, 2 * kPhoto + 5);
    EXPECT_EQ(r.db_removed, 3u);
    EXPECT_EQ(forgotten, r.deleted);
    EXPECT_EQ(trashed, (std::vector<std::string>{a, b}));
    EXPECT_TRUE(fs::exists(stuck) && fs::exists(root / "outside.jpg") && fs::is_directory(src / "album.jpg"));
    EXPECT_FALSE(fs::exists(lib.thumbs.thumbnail_path_for(a)));
    EXPECT_EQ(delete_photos(deps, {}), qm::DeleteResult{});
    // A refusal by the Trash is the answer false and not an error. An error would turn into true
    // here and fail the check.
    EXPECT_EQ(delete_image(deps, stuck).value_or(true), false);
}

// The folders the deleted photos left are handed on once each, for their records to count
// the disk again; a refused deletion hands on nothing.
TEST(PhotoDeletion, TheFoldersThatLostPhotosAreHandedOnOnce) {
    Library lib;
    qm_test::TempDir root("qm-delete-folders");
    const fs::path one = root / "One", two = root / "Two";
    const std::string a = (one / "a.jpg").string(), b = (one / "deep" / "b.jpg").string(), c = (two / "c.jpg").string();
    for (const auto& p : {a, b, c}) file_of(p);
    // One inner list for each call back, so a second call and a repeated folder would both show.
    std::vector<std::vector<std::string>> handed;
    // The callback that announces removed photos is left empty, and the deletion works without it.
    // The last one receives the folders.
    DeleteDeps deps{{scope_under(root.path), {one.string(), two.string()}, lib.db.get(), {}}, lib.thumbs,
                    [](const fs::path& p) -> qm::Result<void> {
                        fs::remove(p);
                        return {};
                    },
                    [](std::span<const std::string> p) -> qm::Result<std::uint64_t> { return p.size(); },
                    {},
                    [&](std::vector<std::string> folders) { handed.push_back(std::move(folders)); }};
    EXPECT_EQ(delete_photos(deps, {b, c, a}).deleted.size(), 3u);
    // Two of the photos belong to One, one of them a level deeper. What is handed on is the source
    // folder, not the photo's own folder, and each comes once.
    EXPECT_EQ(handed, (std::vector<std::vector<std::string>>{{one.string(), two.string()}}));
    EXPECT_TRUE(delete_photos(deps, {(root / "outside.jpg").string()}).deleted.empty());
    EXPECT_EQ(handed.size(), 1u) << "nothing deleted, nothing handed on";
}

// A file that was not there is no deletion, though its row is forgotten: the single-photo
// answer says so, and the photo still leaves the views.
// A tag counts the photos it opens, after a delete and a restart: a deleted photo leaves its tag
// rows and its entries in the tagging results (read again at the next start), so neither the
// hand tags, nor the automatic ones, nor the classification still name it. The automatic view
// lists only photos the library holds, so an entry an earlier build left behind names none.
TEST(TagCounts, ADeletedPhotoLeavesItsTagsAndTheAutomaticResults) {
    Library lib;
    TempDir data;
    const std::vector<std::string> summer{"/p/a.jpg", "/p/b.jpg", "/p/c.jpg"};
    lib.index({"/p/a.jpg", "/p/b.jpg", "/p/c.jpg"});
    // The same photos are tagged in the database and, below, in the two result files. The deletion
    // has to reach all three places, or the next start would read the old names back from the
    // files.
    ASSERT_TRUE(qm::db::apply_auto_tags(*lib.db, 1, "夏天", summer));
    ASSERT_TRUE(qm::db::replace_tags(*lib.db, {{"夏天", summer}, {"杭州之旅", {"/p/b.jpg"}}},
                                     {{"夏天", summer}}));
    // The stale path has no row in the library. It stays in the file and tells the two ways of
    // reading it apart at the end.
    write_text(data.path / std::string(kAutoTagsFile),
               R"({"/p/a.jpg":[{"name":"夏天","score":0.3}],"/p/b.jpg":[{"name":"夏天","score":0.3}],)"
               R"("/p/c.jpg":[{"name":"夏天","score":0.3}],"/p/stale.jpg":[{"name":"夏天","score":0.3}]})");
    write_text(data.path / std::string(kAutoClassificationFile), R"({"/p/b.jpg":["风景"],"/p/c.jpg":["风景"]})");

    const std::vector<std::string> gone{"/p/b.jpg"};
    // Takes the folder of the result files as well, so rows and files are dealt with in one call.
    // The count is that of photos, not of tags.
    auto removed = delete_photos_from_index(lib.photos, lib.db.get(), gone, data.path);
    ASSERT_TRUE(removed) << removed.error().message;
    EXPECT_EQ(*removed, 1u);

    auto rows = *qm::db::get_tag_rows(*lib.db);
    EXPECT_EQ(rows["夏天"], (std::vector<std::string>{"/p/a.jpg", "/p/c.jpg"}));
    EXPECT_FALSE(rows.contains("杭州之旅")) << "the hand tag of the deleted photo went too";
    EXPECT_EQ(qm::db::get_tagged_photo_ids(*lib.db, "夏天")->ids.size(), 2u) << "the tag opens two";
    // With a database the answer is held against the library's rows, which drops the stale path.
    // The call without one further down has nothing to compare with and still shows it.
    EXPECT_EQ(get_auto_tags(data.path, lib.db.get())->str(),
              R"({"/p/a.jpg":[{"name":"夏天","score":0.3}],"/p/c.jpg":[{"name":"夏天","score":0.3}]})")
        << "the view: the deleted photo and the stale entry name nothing";
    EXPECT_EQ(read_text(data.path / std::string(kAutoTagsFile)).find("/p/b.jpg"), std::string::npos)
        << "the file itself, as the next start reads it";
    // The classification loses the deleted photo and keeps the other entry as it was.
    EXPECT_EQ(get_auto_classification(data.path)->str(), R"({"/p/c.jpg":["风景"]})");
    EXPECT_NE(get_auto_tags(data.path)->str().find("/p/stale.jpg"), std::string::npos)
        << "before the library opens, the file as it stands";
}

TEST(PhotoDeletion, AMissingFileIsSaidNotTrashed) {
    Library lib;
    qm_test::TempDir root("qm-delete-missing");
    const fs::path src = root / "Photos";
    const std::string present = (src / "here.jpg").string(), missing = (src / "gone.jpg").string();
    file_of(present);
    lib.index({missing});
    std::vector<std::string> forgotten, announced;
    DeleteDeps deps{{scope_under(src), {src.string()}, lib.db.get(), {}}, lib.thumbs,
                    [](const fs::path& p) -> qm::Result<void> {
                        fs::remove(p);
                        return {};
                    },
                    [&](std::span<const std::string> p) -> qm::Result<std::uint64_t> {
                        forgotten.insert(forgotten.end(), p.begin(), p.end());
                        return p.size();
                    },
                    [&](std::span<const std::string> p) { announced.insert(announced.end(), p.begin(), p.end()); }};
    // The answer is an error although the row has been forgotten: it speaks of the file, and the
    // checks below of the row. The path is in the message.
    auto r = delete_image(deps, missing);
    ASSERT_FALSE(r) << "not true for a file that did not exist";
    EXPECT_EQ(r.error().code, qm::ErrorCode::not_found);
    EXPECT_NE(r.error().message.find(missing), std::string::npos) << r.error().message;
    // An error would become false here, so the answer has to be a real true.
    EXPECT_EQ(delete_image(deps, present).value_or(false), true);
    EXPECT_EQ(forgotten, (std::vector<std::string>{missing, present})) << "both rows go";
    EXPECT_EQ(announced, forgotten) << "and both leave the views";
}

// What the Trash answer lists as deleted is what the library had: a path that never named a
// photo of the library (no file, no row) is no deletion, whatever folder it names.
TEST(PhotoDeletion, APathThatNeverExistedIsNotDeleted) {
    Library lib;
    qm_test::TempDir root("qm-delete-never");
    const fs::path src = root / "Photos";
    const std::string gone = (src / "gone.jpg").string(), never = (src / "never.jpg").string(),
                      outside = (root / "elsewhere" / "never.jpg").string();
    file_of(src / "kept.jpg");  // an empty source folder reads as a drive away
    // The row is the one difference between gone.jpg and never.jpg: both lie in the same folder
    // and neither has a file.
    lib.index({gone});
    std::vector<std::string> forgotten;
    DeleteDeps deps{{scope_under(src), {src.string()}, lib.db.get(), {}}, lib.thumbs,
                    [](const fs::path&) -> qm::Result<void> { return {}; },
                    [&](std::span<const std::string> p) -> qm::Result<std::uint64_t> {
                        forgotten.assign(p.begin(), p.end());
                        return p.size();
                    }};
    struct Case { std::string path; bool deleted; const char* why; };
    const Case cases[] = {
        {gone, true, "a library photo whose file went"},
        {never, false, "no row, no file, inside a source folder"},
        {outside, false, "no row, no file, outside every source folder"},
    };
    std::vector<std::string> paths;
    for (const auto& c : cases) paths.push_back(c.path);
    const auto r = delete_photos(deps, paths);
    // Each path must be in exactly one of the two lists, so a photo that is dropped without a word
    // fails as well.
    for (const auto& c : cases) {
        EXPECT_EQ(std::find(r.deleted.begin(), r.deleted.end(), c.path) != r.deleted.end(), c.deleted) << c.why;
        EXPECT_EQ(std::find(r.failed.begin(), r.failed.end(), c.path) != r.failed.end(), !c.deleted) << c.why;
    }
    EXPECT_EQ(forgotten, (std::vector<std::string>{gone})) << "only the library's photo is forgotten";
}

// A source folder holds more than photos (notes, sidecars, a project's files): without a photo
// row only a file named like a photo may go to the Trash.
TEST(PhotoDeletion, OnlyFilesNamedLikePhotosLeaveASourceFolderWithoutARow) {
    Library lib;
    qm_test::TempDir root("qm-delete-kind");
    const fs::path src = root / "Photos";
    // The name may hold a sub-folder. The flag says whether the file gets a row, which one case
    // here does.
    struct Case { std::string name; bool indexed; bool deleted; const char* why; };
    const Case cases[] = {
        {"a.jpg", false, true, "a photo not indexed yet"},
        {"b.HEIC", false, true, "extensions compare without case"},
        {"notes.txt", false, false, "not a photo"},
        {".git/config", false, false, "no extension at all"},
        {"c.jpg.xmp", false, false, "a sidecar"},
        {"clip.mov", true, true, "a photo row decides, whatever its name"},
    };
    std::vector<std::string> paths;
    for (const auto& c : cases) {
        paths.push_back((src / c.name).string());
        file_of(src / c.name);
        // The row is made with the full path, the same text that is passed to the deletion, as
        // that is how it is found.
        if (c.indexed) lib.index({paths.back()});
    }
    // The Trash accepts everything it is given, so a file that stays was held back before it got
    // there.
    DeleteDeps deps{{scope_under(src), {src.string()}, lib.db.get(), {}}, lib.thumbs,
                    [](const fs::path& p) -> qm::Result<void> {
                        fs::remove(p);
                        return {};
                    },
                    [](std::span<const std::string> p) -> qm::Result<std::uint64_t> { return p.size(); }};
    const auto r = delete_photos(deps, paths);
    // Paths and cases are walked by the same index, since the first list was built from the second
    // in order. Result and disk are both checked, so a file that is listed wrongly or removed
    // silently shows.
    for (std::size_t k = 0; k < std::size(cases); ++k) {
        const auto& c = cases[k];
        const bool deleted = std::find(r.deleted.begin(), r.deleted.end(), paths[k]) != r.deleted.end();
        EXPECT_EQ(deleted, c.deleted) << c.name << ": " << c.why;
        EXPECT_EQ(fs::exists(paths[k]), !c.deleted) << c.name << ": " << c.why;
    }
}

TEST(PhotoFileFacts, SizeTimesAndOpeningInScope) {
    Library lib;
    qm_test::TempDir root("qm-facts");
    // A space, a line break and shell characters in one name. It has to reach the opener unchanged
    // as a single path; a command line put together from it would break it up.
    const fs::path photo = root / "a b\n$(x).jpg";
    file_of(photo, kPhoto + 1);
    // Half a second can be held exactly in a double, so the time can be compared for equality
    // below.
    const struct timespec times[2] = {{1622505600, 500'000'000}, {1622505600, 500'000'000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, photo.c_str(), times, 0), 0);
    const auto check = scope_under(root.path);
    EXPECT_EQ(photo_file_size(lib.db.get(), check, photo.string()), kPhoto + 1) << "no row: the file's size";
    // A file that is not there has size 0, while its times are an error.
    EXPECT_EQ(photo_file_size(lib.db.get(), check, (root / "none.jpg").string()), 0u);
    auto t = photo_file_times(check, photo.string());
    ASSERT_TRUE(t);
    EXPECT_EQ(t->modified, 1622505600.5);
    EXPECT_FALSE(photo_file_times(check, (root / "none.jpg").string()));
    EXPECT_FALSE(photo_file_times(check, "/etc/hostname")) << "outside the scope";

    // The two callbacks note what would be opened and what would be shown in its folder, so the
    // test starts no program.
    std::vector<std::string> opened, revealed;
    const ShellOpener opener{[&](const std::string& p) -> qm::Result<void> { opened.push_back(p); return {}; },
                             [&](const std::string& p) -> qm::Result<void> { revealed.push_back(p); return {}; }};
    fs::create_directories(root / "folder.jpg");
    file_of(root / "notes.txt");
    EXPECT_TRUE(open_image(check, opener, photo.string()));
    EXPECT_FALSE(open_image(check, opener, (root / "folder.jpg").string())) << "a folder is no image";
    EXPECT_FALSE(open_image(check, opener, (root / "notes.txt").string())) << "no photo extension";
    EXPECT_FALSE(open_image(check, opener, "/etc/hostname"));
    EXPECT_TRUE(open_in_explorer(check, opener, photo.string()));
    // A folder is opened itself, while a photo is shown in the folder that holds it. That is why
    // the folder appears in the first list below although open_image refused it.
    EXPECT_TRUE(open_in_explorer(check, opener, (root / "folder.jpg").string()));
    EXPECT_FALSE(open_in_explorer(check, opener, "/etc"));
    // The refused calls left nothing in either list: the scope and the kind are checked before the
    // opener is called.
    EXPECT_EQ(opened, (std::vector<std::string>{photo.string(), (root / "folder.jpg").string()}));
    EXPECT_EQ(revealed, std::vector<std::string>{photo.string()});
}

}  // namespace lm
