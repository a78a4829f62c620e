// The asset scope for photos the walk reaches through a folder link that leads out of every
// source folder: the indexed photo is in (for the asset endpoint, delete and rotate), and
// nothing else behind the link is.
#include <fstream>
#include <optional>

#include <gtest/gtest.h>

#include "service/library/scope/asset_scope.hpp"
#include "common/noisy_picture.hpp"
#include "common/temp_dir.hpp"
#include "db/photo_library.hpp"
#include "media/decode/jpeg_encoder.hpp"
#include "service/library/removals/photo_deletion.hpp"
#include "service/library/photo_rotation.hpp"

namespace {

namespace fs = std::filesystem;
using qm::service::AssetScope;

// Creates missing parent folders first, since an ofstream cannot. The stream is a temporary,
// closed at the end of the statement, so the bytes are in the file before the next step looks at
// it.
void write(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

// Photos/ is the source folder; Photos/drive links to Drive/, outside it, as a folder of an
// external drive linked into the library would.
struct LinkedDrive {
    // Declared first because the members below build their paths from it, and so destroyed last,
    // after the database in it is closed.
    qm_test::TempDir dir{"qm-scope-link"};
    fs::path photos = dir / "Photos";
    fs::path drive = dir / "Drive";
    fs::path linked = photos / "drive" / "DCIM";  // the walk's route to Drive/DCIM
    std::unique_ptr<qm::db::LibraryDatabase> db = std::move(*qm::db::LibraryDatabase::open(dir / "photo_db.sqlite"));
    qm::media::ThumbnailLayout thumbs{dir / "thumbnails"};
    // The callbacks set in the constructor capture `this`, so a LinkedDrive must stay where it was
    // built; the tests use it as a local and never copy or move it.
    AssetScope scope;

    LinkedDrive() {
        auto jpeg = qm::media::encode_jpeg(qm_test::noisy_picture(64, 48, 1, 10), 90);
        EXPECT_TRUE(jpeg);
        // One real JPEG serves for both photos, because the rotation test has to decode and
        // rewrite it. The other files only need to exist.
        write(photos / "own.jpg", *jpeg);
        write(drive / "DCIM" / "shot.jpg", *jpeg);
        write(drive / "DCIM" / "notes.txt", "beside the photo");
        write(dir / "Private" / "secret.txt", "secret");
        fs::create_directories(drive / "DCIM" / "sub");
        fs::create_symlink(drive, photos / "drive");
        // A link to a single file, placed behind the folder link: it separates "reached through a
        // linked folder" from "is itself a link".
        fs::create_symlink(dir / "Private" / "secret.txt", drive / "DCIM" / "link.jpg");
        // As start-up sets it up: source folders asked for at each check, rows in the database.
        scope.set_root_source([this] { return std::vector<fs::path>{photos}; });
        // Asks the database at each check, so rows added by index() after construction count.
        scope.set_library_photo(
            [this](const fs::path& p) { return qm::service::is_indexed_photo(db.get(), p.string()); });
    }

    // Adds one row per path exactly as spelled, dots and links included, because the scope looks a
    // photo up by its path text. The path doubles as image id, which keeps the ids distinct. The
    // ASSERT at the end leaves only this helper, not the calling test.
    void index(std::initializer_list<fs::path> paths) {
        std::vector<qm::db::PhotoRecord> rows;
        for (const auto& p : paths) {
            qm::db::PhotoRecord r;
            r.file.path = p.string();
            r.file.image_id = p.string();
            rows.push_back(r);
        }
        // The rows need no vectors, so the vector store getter answers null.
        qm::db::PhotoLibrary library{[this] { return db.get(); }, [] { return std::shared_ptr<qm::db::VecStore>(); }};
        ASSERT_TRUE(library.add_light_rows(rows));
    }

    // Bundles the scope check, source folder and database the way rotation and deletion take them.
    // It holds a raw database pointer and captures `this`, so it must not outlive the fixture.
    qm::service::LibraryScope library_scope() {
        return {[this](const fs::path& p) { return scope.check(p); }, {photos.string()}, db.get(), {}};
    }
};

}  // namespace

TEST(AssetScopeLinkedDrive, IndexedPhotoBehindAFolderLinkIsInsideAndNothingElseThere) {
    LinkedDrive lib;
    const fs::path shot = lib.linked / "shot.jpg";
    // Rows are added for the refused spellings too. Without them those cases would be refused
    // merely for lacking a row, and the checks on dots, folders, links and missing files would go
    // untested.
    lib.index({shot, lib.linked / "sub", lib.linked / "." / "shot.jpg", lib.linked / ".." / "DCIM" / "shot.jpg",
               lib.linked / ".." / ".." / "Private" / "secret.txt", lib.linked / "gone.jpg", lib.linked / "link.jpg"});
    struct Case { fs::path path; bool allowed; const char* why; };
    // The path with two dot-dots shows why spelling matters: the system follows Photos/drive to
    // Drive, so Photos/drive/DCIM/../../Private/secret.txt opens the real Private/secret.txt,
    // while folding the dots as text gives Photos/Private/secret.txt, which does not exist. The
    // NUL case builds its string with an explicit length of 1, as a plain "\0" literal would be
    // taken as empty and append nothing.
    const Case cases[] = {
        {shot, true, "an indexed photo reached through the folder link"},
        {lib.photos / "own.jpg", true, "inside the source folder, no row needed"},
        {lib.linked / "notes.txt", false, "a file beside the photo, not indexed"},
        {lib.linked, false, "the linked folder itself"},
        {lib.linked / "sub", false, "a folder, even with a row"},
        {lib.linked / "." / "shot.jpg", false, "a dot component, even with a row"},
        {lib.linked / ".." / "DCIM" / "shot.jpg", false, "dot-dot, even with a row"},
        {lib.linked / ".." / ".." / "Private" / "secret.txt", false, "dot-dot out to a private file, even with a row"},
        {lib.linked / "gone.jpg", false, "an indexed photo that is missing"},
        {lib.linked / "link.jpg", false, "a row that is itself a link to a file, which the walk never indexes"},
        {lib.drive / "DCIM" / "shot.jpg", false, "the target's own path is not the indexed one"},
        {shot.string() + std::string("\0", 1), false, "a NUL after the indexed photo"},
    };
    for (const auto& c : cases) {
        auto r = lib.scope.check(c.path);
        EXPECT_EQ(r.has_value(), c.allowed) << c.why;
    }
    // value_or turns a refusal into an empty path, so a failure shows as a mismatch and no missing
    // value is dereferenced.
    EXPECT_EQ(lib.scope.check(shot).value_or(fs::path()), fs::canonical(lib.drive / "DCIM" / "shot.jpg"))
        << "the file opened is the resolved one";
    // Being indexed opens a path for reading through check() only; check_new_file() must refuse
    // both a new name and the indexed photo itself behind the link.
    EXPECT_FALSE(lib.scope.check_new_file(lib.linked / "new.jpg")) << "a save target behind the link";
    EXPECT_FALSE(lib.scope.check_new_file(shot)) << "nor the photo as a save target";
}

TEST(AssetScopeLinkedDrive, IndexedPhotoBehindAFolderLinkCanBeRotatedAndDeleted) {
    LinkedDrive lib;
    const fs::path shot = lib.linked / "shot.jpg";
    // Only the photo gets a row; notes.txt lies in the same folder without one and serves as the
    // refused neighbour in both operations.
    lib.index({shot});
    // Rotation comes before deletion, which removes the file for good.
    auto turned = qm::service::rotate_photo(lib.library_scope(), lib.thumbs, shot.string(), "right");
    EXPECT_TRUE(turned) << turned.error().message;
    const std::string notes = (lib.linked / "notes.txt").string();
    auto beside = qm::service::rotate_photo(lib.library_scope(), lib.thumbs, notes, "right");
    ASSERT_FALSE(beside);
    // The code matters as much as the refusal: a failure from trying to decode the text as a
    // picture could also be an error, but would mean the file had been opened.
    EXPECT_EQ(beside.error().code, qm::ErrorCode::invalid_argument) << "a file beside it is refused before it is read";

    std::vector<std::string> trashed;
    // The first callback stands in for the trash: it records the path and removes the file. The
    // second reports as many as it was given and leaves the database alone.
    const qm::service::DeleteDeps deps{lib.library_scope(), lib.thumbs,
                                       [&](const fs::path& p) -> qm::Result<void> {
                                           trashed.push_back(p.string());
                                           fs::remove(p);
                                           return {};
                                       },
                                       [](std::span<const std::string> p) -> qm::Result<std::uint64_t> {
                                           return p.size();
                                       }};
    // The refused path comes first in the list, which shows that one failure does not stop the
    // photos after it.
    const auto r = qm::service::delete_photos(deps, {notes, shot.string()});
    EXPECT_EQ(r.deleted, std::vector<std::string>{shot.string()});
    EXPECT_EQ(r.failed, std::vector<std::string>{notes});
    // notes.txt must never reach the trash callback; listing it as failed after handing it over
    // would not be enough.
    EXPECT_EQ(trashed, std::vector<std::string>{shot.string()});
    EXPECT_TRUE(fs::exists(lib.drive / "DCIM" / "notes.txt"));
}

// A home folder as a source holds the data folder: nothing in it is the page's except the
// thumbnails, previews and imported albums it loads, whatever links or rows point there.
TEST(AssetScopeDataFolder, RefusedBelowASourceFolderButForWhatThePageLoads) {
    qm_test::TempDir dir{"qm-scope-data"};
    const fs::path home = dir / "home";
    const fs::path data = home / ".local" / "share" / "quillmere";
    // One file of each kind in the data folder, the last three in the subfolders that stay open.
    for (const char* name : {"config.key", "config.json", "photo_db.sqlite", "vec.f16", "logs/quillmere.2026-01-01.log",
                             "thumbnails/ab.webp", "previews/cd.jpg", "imported_albums/trip/e.jpg"})
        write(data / name, "bytes");
    write(home / "Pictures" / "p.jpg", "bytes");
    // Four links test the rules from different sides. Two symlinks sit in allowed folders but
    // resolve to private files. The hard link key.jpg resolves to itself, so only comparing file
    // identity with the key can reveal it. p-again.jpg is a hard link too and must pass, so having
    // several names cannot by itself be the ground for refusal.
    fs::create_symlink(data / "config.key", data / "thumbnails" / "key.webp");
    fs::create_symlink(data / "config.json", home / "Pictures" / "settings.jpg");
    fs::create_hard_link(data / "config.key", home / "Pictures" / "key.jpg");
    fs::create_hard_link(home / "Pictures" / "p.jpg", home / "Pictures" / "p-again.jpg");

    AssetScope scope;
    scope.set_root_source([&] { return std::vector<fs::path>{home}; });
    // Claims the vector file is an indexed photo, to prove that a row does not override the
    // private folder.
    scope.set_library_photo([&](const fs::path& p) { return p == data / "vec.f16"; });
    // The data folder is closed as a whole and the three subfolders are named as exceptions, so a
    // new kind of file in it is refused without being listed.
    scope.keep_private(data, {data / "thumbnails", data / "previews", data / "imported_albums"});
    // The key lies in the private folder already; naming it as secret as well is what covers its
    // other name, Pictures/key.jpg, outside that folder.
    scope.keep_secret(data / "config.key");

    struct Case { fs::path path; bool allowed; const char* why; };
    const Case cases[] = {
        {home / "Pictures" / "p.jpg", true, "a photo of the source folder"},
        {data / "thumbnails" / "ab.webp", true, "a thumbnail"},
        {data / "previews" / "cd.jpg", true, "a preview"},
        {data / "imported_albums" / "trip" / "e.jpg", true, "an imported album's photo"},
        {data / "config.key", false, "the key that opens the sealed API key"},
        {data / "config.json", false, "the settings, with the sealed API key"},
        {data / "photo_db.sqlite", false, "the library database"},
        {data / "vec.f16", false, "the vectors, even with a photo row naming them"},
        {data / "logs" / "quillmere.2026-01-01.log", false, "a log"},
        {data, false, "the data folder itself"},
        {data / "thumbnails" / ".." / "config.key", false, "dot-dot out of the thumbnails"},
        {data / "thumbnails" / "key.webp", false, "a link in the thumbnails to the key"},
        {home / "Pictures" / "settings.jpg", false, "a link in the source folder to the settings"},
        {home / "Pictures" / "key.jpg", false, "a hard link in the source folder to the key"},
        {home / "Pictures" / "p-again.jpg", true, "a hard link to a photo is a photo"},
    };
    for (const auto& c : cases) EXPECT_EQ(scope.check(c.path).has_value(), c.allowed) << c.why;
    // Saving follows the same private rule, while a name that does not exist yet in an ordinary
    // source folder is accepted.
    EXPECT_FALSE(scope.check_new_file(data / "config.json")) << "nor a save target over the settings";
    EXPECT_TRUE(scope.check_new_file(home / "Pictures" / "new.jpg"));
}

// A photo whose file is away is in scope and only not there (not_found); a path outside is
// refused as out_of_scope whether or not anything is there.
TEST(AssetScopeLinkedDrive, AMissingPhotoInScopeIsNotFoundAndAnyPathOutsideIsOutOfScope) {
    LinkedDrive lib;
    // Neither usb nor DCIM is created, so the path has no existing parent to resolve and only its
    // row can vouch for it.
    const fs::path unplugged = lib.photos / "usb" / "DCIM" / "x.jpg";  // its drive's folder is gone too
    const fs::path moved = lib.linked / "gone.jpg";                    // behind the folder link
    lib.index({unplugged, moved});
    // An empty `kind` means the check must accept the path.
    struct Case { fs::path path; std::optional<qm::ErrorCode> kind; const char* why; };
    // The pairs differ in one thing each. Photos/gone.jpg has no row, but its folder exists inside
    // the source folder, so it is not_found. Photos/usb/other.jpg has neither row nor folder, so
    // it is out_of_scope, while the indexed x.jpg below the same absent folder is not_found. Under
    // Private, the missing and the present file must give the same code, or the answer would tell
    // which files exist there.
    const Case cases[] = {
        {lib.photos / "own.jpg", std::nullopt, "a photo that is there"},
        {lib.photos / "gone.jpg", qm::ErrorCode::not_found, "a file gone from a source folder"},
        {unplugged, qm::ErrorCode::not_found, "an indexed photo on a drive that is away"},
        {moved, qm::ErrorCode::not_found, "an indexed photo behind a folder link, gone"},
        {lib.linked / "never.jpg", qm::ErrorCode::out_of_scope, "no row, and its folder lies outside"},
        {lib.photos / "usb" / "other.jpg", qm::ErrorCode::out_of_scope, "no row, and no folder there"},
        {lib.dir / "Private" / "gone.txt", qm::ErrorCode::out_of_scope, "missing outside"},
        {lib.dir / "Private" / "secret.txt", qm::ErrorCode::out_of_scope, "there, outside"},
        {lib.photos / ".." / "Private" / "gone.txt", qm::ErrorCode::out_of_scope, "dot-dot to a missing file"},
        {lib.linked / "notes.txt", qm::ErrorCode::out_of_scope, "beside an indexed photo behind the link"},
    };
    for (const auto& c : cases) {
        // Acceptance maps to nullopt, so a single comparison covers both whether the path was
        // refused and with which code.
        auto r = lib.scope.check(c.path);
        EXPECT_EQ(r ? std::nullopt : std::optional(r.error().code), c.kind) << c.why;
    }
}

// With a settings file named, resolved roots and folders are remembered between checks; what
// changed on disk or in the settings since must count at once, and a link still leads out.
struct RememberedScope {
    qm_test::TempDir dir{"qm-scope-kept"};
    fs::path photos = dir / "Photos";
    fs::path outside = dir / "Outside";
    fs::path settings = dir / "config.json";
    // The root source returns this list as it is at the time of the call; a changed list takes
    // effect only once the scope asks again.
    std::vector<fs::path> sources{photos};
    AssetScope scope;

    RememberedScope() {
        write(photos / "sub" / "a.jpg", "bytes");
        write(photos / "sub" / "b.jpg", "bytes");
        // The same relative path as in Photos, so that after sub is swapped for a link the file
        // still exists and a refusal cannot come from it being missing.
        write(outside / "sub" / "a.jpg", "elsewhere");
        write(outside / "secret.txt", "secret");
        write(settings, "{}");
        scope.set_root_source([this] { return sources; }, settings);
    }

    // As the settings writers store: a new file renamed over the old.
    void save_settings(std::vector<fs::path> folders) {
        // The list changes before the file does, so whoever notices the new file already gets the
        // new folders. The new text is also longer than the first one, 16 bytes against 2, and the
        // rename puts a different file at the path.
        sources = std::move(folders);
        write(dir / "config.json.tmp", "{\"changed\":true}");
        fs::rename(dir / "config.json.tmp", settings);
    }
};

TEST(AssetScopeRemembered, LinksLeadingOutAreRefusedOnEveryCheck) {
    RememberedScope s;
    fs::create_symlink(s.outside / "secret.txt", s.photos / "sub" / "link.jpg");
    fs::create_symlink(s.outside, s.photos / "out");
    for (int round = 0; round < 2; ++round) {  // the second round meets the remembered folders
        // The accepted photo goes first in each round, so sub is already resolved and remembered
        // when link.jpg in the same folder is checked.
        EXPECT_TRUE(s.scope.check(s.photos / "sub" / "a.jpg")) << round;
        EXPECT_FALSE(s.scope.check(s.photos / "sub" / "link.jpg")) << "a file link out, round " << round;
        EXPECT_FALSE(s.scope.check(s.photos / "out" / "secret.txt")) << "a folder link out, round " << round;
        EXPECT_FALSE(s.scope.check(s.photos / "sub" / ".." / ".." / "Outside" / "secret.txt")) << round;
    }
}

TEST(AssetScopeRemembered, AFolderOrFileReplacedByALinkAfterACheckIsRefused) {
    RememberedScope s;
    ASSERT_TRUE(s.scope.check(s.photos / "sub" / "a.jpg"));
    // Both files are checked while everything is in order, so the later refusals have to overrule
    // remembered answers.
    ASSERT_TRUE(s.scope.check(s.photos / "sub" / "b.jpg"));
    // The folder is moved aside and not deleted, as the second half of the test puts it back.
    fs::rename(s.photos / "sub", s.dir / "sub-moved");
    fs::create_symlink(s.outside / "sub", s.photos / "sub");
    EXPECT_FALSE(s.scope.check(s.photos / "sub" / "a.jpg")) << "the folder is now a link out";

    // Removes only the link; the folder it points to stays.
    fs::remove(s.photos / "sub");
    fs::rename(s.dir / "sub-moved", s.photos / "sub");
    // Accepting b.jpg again shows that the refusal was not remembered either, and renews the
    // remembered folder before the file itself is swapped.
    ASSERT_TRUE(s.scope.check(s.photos / "sub" / "b.jpg"));
    fs::remove(s.photos / "sub" / "b.jpg");
    fs::create_symlink(s.outside / "secret.txt", s.photos / "sub" / "b.jpg");
    EXPECT_FALSE(s.scope.check(s.photos / "sub" / "b.jpg")) << "the file is now a link out";
}

TEST(AssetScopeRemembered, ChangedSettingsAndNewCacheFoldersCountAtOnce) {
    RememberedScope s;
    // Both answers are fixed before the settings change, so each of the two flips afterwards is
    // due to save_settings().
    ASSERT_TRUE(s.scope.check(s.photos / "sub" / "a.jpg"));
    ASSERT_FALSE(s.scope.check(s.outside / "sub" / "a.jpg"));
    s.save_settings({s.outside});
    EXPECT_FALSE(s.scope.check(s.photos / "sub" / "a.jpg")) << "a folder taken out of the settings";
    EXPECT_TRUE(s.scope.check(s.outside / "sub" / "a.jpg")) << "a folder put in";

    // A cache folder made after a check is inside from its first file on.
    s.scope.add_root(s.dir / "thumbnails");
    // The root is registered but its folder does not exist yet, so the check fails now; creating
    // it must be enough, with no settings change and no second add_root().
    EXPECT_FALSE(s.scope.check(s.dir / "thumbnails" / "t.webp"));
    write(s.dir / "thumbnails" / "t.webp", "bytes");
    EXPECT_TRUE(s.scope.check(s.dir / "thumbnails" / "t.webp"));
}

// A cache folder the page has not needed yet (no preview made) must not cost every check of a
// grid's burst the settings and every root resolved anew.
TEST(AssetScopeRemembered, AMissingCacheFolderStillLeavesTheFoldersRemembered) {
    RememberedScope s;
    int asked = 0;
    // Replaces the source set by the fixture with one that counts its calls; the settings file is
    // named again, as remembering depends on it.
    s.scope.set_root_source([&] {
        ++asked;
        return s.sources;
    }, s.settings);
    s.scope.add_root(s.dir / "previews");
    // The third name repeats the first, so the loop covers a new file in a known folder as well as
    // a file checked before. All three must share one call of the source, although previews is
    // missing throughout.
    for (const char* name : {"a.jpg", "b.jpg", "a.jpg"}) ASSERT_TRUE(s.scope.check(s.photos / "sub" / name)) << name;
    EXPECT_EQ(asked, 1) << "the source folders asked for once";

    write(s.dir / "previews" / "p.jpg", "bytes");
    EXPECT_TRUE(s.scope.check(s.dir / "previews" / "p.jpg")) << "the folder made since counts at once";
    // The new folder costs exactly one more call: what was remembered is dropped once and rebuilt.
    EXPECT_EQ(asked, 2);
}
