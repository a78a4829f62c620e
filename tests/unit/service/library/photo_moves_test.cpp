// A photo renamed or moved stays the same photo: its rows, vector and caches follow it, the UI
// hears where it went, and a photo it replaced leaves; a move made while the program was closed
// is told by a missing photo and exactly one new file of the same size and fingerprint.
#include "service/library/photo_moves.hpp"

#include <fstream>
#include <map>
#include <mutex>

#include <gtest/gtest.h>

#include "core/ui_events.hpp"
#include "db/photo_rekey.hpp"
#include "media/thumbnails/blurhash_cache.hpp"
#include "media/previews/preview_cache.hpp"
#include "service/library/photo_caches.hpp"
#include "service/tagging/auto_tag.hpp"
#include "service/library/result_files.hpp"
#include "unit/db/db_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qm;
using db::PhotoMove;
using db::StoredFingerprint;

TEST(PhotoMoves, AMoveWhileClosedIsOneMissingPhotoAndOneNewFileAlike) {
    // One row of the table: what the library misses, what the walk found, and the moves expected
    // from the two, with an empty list where nothing may be concluded.
    struct Case {
        std::vector<StoredFingerprint> missing;
        std::vector<std::pair<std::string, std::string>> fresh;  // path, fingerprint (size: its length x 1000)
        std::vector<PhotoMove> moves;
        const char* why;
    };
    // Derives the size from the fingerprint's length, as size_of does for the new files, so "aaaa"
    // is 4000 bytes on both sides. The size is taken before the hash is moved into the struct;
    // afterwards its length could no longer be relied on.
    const auto gone = [](std::string path, std::string hash) {
        const auto size = static_cast<std::int64_t>(hash.size() * 1000);
        return StoredFingerprint{std::move(path), std::move(hash), size};
    };
    // Fingerprints settle the plain moves first, and those then place edited photos. In "edited
    // just before its folder moved", a.jpg matches by "aaaa" and shows /p/d going to /q/d, so
    // b.jpg is paired with /q/d/b.jpg although 4000 bytes became 5000. With no matched neighbour
    // in its own folder, the parent decides: /p/m/d1 to /q/m/d1 tells that /p/m went to /q/m,
    // which takes d2/b.jpg along. Folders whose photos went two ways, or a target without a file,
    // give no move.
    const std::vector<Case> cases = {
        {{gone("/p/a.jpg", "aaaa")}, {{"/p/x/a.jpg", "aaaa"}}, {{"/p/a.jpg", "/p/x/a.jpg"}}, "one and one: a move"},
        {{gone("/p/a.jpg", "aaaa")}, {{"/p/x/a.jpg", "aaaa"}, {"/p/y/a.jpg", "aaaa"}}, {}, "two copies stay two photos"},
        {{gone("/p/a.jpg", "aaaa"), gone("/p/b.jpg", "aaaa")}, {{"/p/x/a.jpg", "aaaa"}}, {}, "two missing alike: no telling"},
        {{gone("/p/a.jpg", "aaaa")}, {{"/p/x/a.jpg", "aaab"}}, {}, "same size, other content"},
        {{gone("/p/a.jpg", "aaaa")}, {{"/p/x/a.jpg", "aaaaa"}}, {}, "another size"},
        {{{"/p/a.jpg", "", 4000}}, {{"/p/x/a.jpg", ""}}, {}, "a photo never fingerprinted"},
        {{gone("/p/b.jpg", "bbbb"), gone("/p/a.jpg", "aaaa")},
         {{"/p/x/a.jpg", "aaaa"}, {"/p/x/b.jpg", "bbbb"}},
         {{"/p/b.jpg", "/p/x/b.jpg"}, {"/p/a.jpg", "/p/x/a.jpg"}},
         "each its own, in the order of the missing"},
        {{gone("/p/d/a.jpg", "aaaa"), gone("/p/d/b.jpg", "bbbb")},
         {{"/q/d/a.jpg", "aaaa"}, {"/q/d/b.jpg", "ccccc"}},
         {{"/p/d/a.jpg", "/q/d/a.jpg"}, {"/p/d/b.jpg", "/q/d/b.jpg"}},
         "edited just before its folder moved: it goes where its folder went"},
        {{gone("/p/d/b.jpg", "bbbb")}, {{"/q/d/b.jpg", "ccccc"}}, {}, "edited, and no photo of its folder tells a move"},
        {{gone("/p/d/a.jpg", "aaaa"), gone("/p/d/c.jpg", "cccc"), gone("/p/d/b.jpg", "bbbb")},
         {{"/q/d/a.jpg", "aaaa"}, {"/r/d/c.jpg", "cccc"}, {"/q/d/b.jpg", "ddddd"}},
         {{"/p/d/a.jpg", "/q/d/a.jpg"}, {"/p/d/c.jpg", "/r/d/c.jpg"}},
         "its folder's photos went two ways: no telling"},
        {{gone("/p/d/a.jpg", "aaaa"), gone("/p/d/b.jpg", "bbbb")},
         {{"/p/d/x.jpg", "aaaa"}, {"/p/d/b2.jpg", "ccccc"}},
         {{"/p/d/a.jpg", "/p/d/x.jpg"}},
         "a rename in the folder is no folder's move"},
        {{gone("/p/m/d1/a.jpg", "aaaa"), gone("/p/m/d2/b.jpg", "bbbb")},
         {{"/q/m/d1/a.jpg", "aaaa"}, {"/q/m/d2/b.jpg", "ccccc"}},
         {{"/p/m/d1/a.jpg", "/q/m/d1/a.jpg"}, {"/p/m/d2/b.jpg", "/q/m/d2/b.jpg"}},
         "edited, alone in its day folder: where its month folder went tells"},
        {{gone("/p/m/d1/a.jpg", "aaaa"), gone("/p/m/d2/b.jpg", "bbbb")},
         {{"/p/n/d1/a.jpg", "aaaa"}, {"/p/n/d2/b.jpg", "ccccc"}},
         {{"/p/m/d1/a.jpg", "/p/n/d1/a.jpg"}, {"/p/m/d2/b.jpg", "/p/n/d2/b.jpg"}},
         "edited, alone in its day folder, its month folder renamed"},
        {{gone("/p/m/d1/a.jpg", "aaaa"), gone("/p/m/d3/c.jpg", "cccc"), gone("/p/m/d2/b.jpg", "bbbb")},
         {{"/q/m/d1/a.jpg", "aaaa"}, {"/r/m/d3/c.jpg", "cccc"}, {"/q/m/d2/b.jpg", "ddddd"}},
         {{"/p/m/d1/a.jpg", "/q/m/d1/a.jpg"}, {"/p/m/d3/c.jpg", "/r/m/d3/c.jpg"}},
         "its month folder's photos went two ways: no telling"},
        {{gone("/p/m/d1/a.jpg", "aaaa"), gone("/p/m/d2/b.jpg", "bbbb")},
         {{"/q/m/d1/a.jpg", "aaaa"}, {"/q/m/d9/b.jpg", "ccccc"}},
         {{"/p/m/d1/a.jpg", "/q/m/d1/a.jpg"}},
         "no new file at its place below the new folder"},
    };
    for (const auto& c : cases) {
        // The matcher takes bare paths and asks for size and fingerprint through callbacks, so
        // each case is split into a path list and a lookup map.
        std::vector<std::string> fresh;
        std::map<std::string, std::string> hash_of;
        for (const auto& [path, hash] : c.fresh) {
            fresh.push_back(path);
            hash_of[path] = hash;
        }
        // Records which files were fingerprinted, because on a real disk that means reading the
        // whole content.
        std::vector<std::string> read;
        // Lengths stand in for sizes, so "aaaa" and "aaab" share 4000 bytes and differ only by
        // fingerprint, while "aaaaa" is ruled out by its 5000.
        const auto size_of = [&](const std::string& p) -> std::optional<std::uint64_t> { return hash_of[p].size() * 1000; };
        const auto fingerprint = [&](const std::string& p, std::uint64_t) {
            read.push_back(p);
            return hash_of[p];
        };
        // Vectors compare element by element, so the order of the moves is checked too: it follows
        // the missing photos, not the new files.
        EXPECT_EQ(service::match_moves_while_closed(c.missing, fresh, size_of, fingerprint), c.moves) << c.why;
        // The case is picked by its text, so this string and the one in the table must change
        // together. The std::string makes it a comparison of characters rather than of pointers.
        if (std::string(c.why) == "another size") EXPECT_TRUE(read.empty()) << "a file of no missing photo's size is not read";
    }
}

TEST(PhotoMoves, TheCachesFollowTheirPhotos) {
    qm_test::TempDir dir("qm-photo-moves");
    const media::ThumbnailLayout layout(dir / "thumbnails");
    // An ofstream does not create folders, so without this the thumbnails below would silently not
    // be written.
    fs::create_directories(layout.dir());
    // Neither photo file is ever created: the caches are found by path alone, so moving them needs
    // no photo on disk.
    const std::string from = (dir / "Photos" / "a.jpg").string();
    const std::string to = (dir / "Photos" / "trip" / "a.jpg").string();
    std::ofstream(layout.thumbnail_path_for(from), std::ios::binary) << "\xFF\xD8\xFF\xE0" << "thumb";
    std::ofstream(layout.tiny_thumbnail_path_for(from), std::ios::binary) << "\xFF\xD8\xFF\xE0" << "tiny";
    // A full day back, so a renewed time stands clear of the old one however coarse the file
    // system's clock is. A bare rename would keep the old time and fail the check below.
    const auto long_ago = fs::file_time_type::clock::now() - std::chrono::hours(24);
    fs::last_write_time(layout.thumbnail_path_for(from), long_ago);
    media::blurhash_cache().insert(from, "LEHV6nWB2yk8pyo0");
    media::thumb_path_cache().with([&](auto& c) { c.put(from, layout.thumbnail_path_for(from)); });

    const std::vector<PhotoMove> moves{{from, to}};
    service::move_photo_caches(layout, moves);

    EXPECT_FALSE(fs::exists(layout.thumbnail_path_for(from)));
    // Asserted rather than expected, since last_write_time throws when the file is not there.
    ASSERT_TRUE(fs::exists(layout.thumbnail_path_for(to)));
    EXPECT_TRUE(fs::exists(layout.tiny_thumbnail_path_for(to)));
    EXPECT_GT(fs::last_write_time(layout.thumbnail_path_for(to)), long_ago)
        << "dated after the move, which changed the photo's status time, or it counts as stale";
    EXPECT_EQ(media::blurhash_cache().get(to), "LEHV6nWB2yk8pyo0");
    EXPECT_FALSE(media::blurhash_cache().get(from));
    EXPECT_FALSE(media::thumb_path_cache().with([&](auto& c) { return c.contains(from); }));

    // Previews keep their time and size parts under the new photo's key.
    const media::PreviewCache previews(dir / "previews");
    // Both paths are worked out before the move, with the same time and size, so the two previews
    // differ only by the photo they belong to.
    const std::string before = previews.preview_path_for(from, 1700000000, 1600);
    const std::string other = previews.preview_path_for("/elsewhere.jpg", 1700000000, 1600);
    std::ofstream(before) << "x";
    std::ofstream(other) << "x";
    const std::pair<std::string, std::string> pairs[] = {{from, to}};
    // Counts the previews moved: the one of "/elsewhere.jpg" lies in the same folder but is
    // neither counted nor touched.
    EXPECT_EQ(previews.move_photo_previews(pairs), 1u);
    // The same two numbers with the new path must lead to the file, which holds only if the move
    // changed the photo's part of the name and nothing else.
    EXPECT_TRUE(fs::exists(previews.preview_path_for(to, 1700000000, 1600)));
    EXPECT_FALSE(fs::exists(before));
    EXPECT_TRUE(fs::exists(other));
}

class PhotoMovesLibrary : public LibraryTest {
protected:
    // Filled by the subscriber and read by the test, both while holding m, so it does not matter
    // which thread delivers the event.
    std::vector<std::string> events;
    std::mutex m;
};

TEST_F(PhotoMovesLibrary, AMoveOverAPhotoReplacesItAndTheUiHearsWhereThePhotoWent) {
    // Two unit vectors on different axes, so the vector found at the target path tells which photo
    // it came from.
    std::vector<float> va(qm::db::kEmbeddingDim, 0.0f), vb = va;
    va[0] = 1.0f;
    vb[1] = 1.0f;
    add_record(vector_photo("a", "/lib/a.jpg", va));
    add_record(vector_photo("b", "/lib/b.jpg", vb));
    // The favourite belongs to the photo that moves and the tag to the one it replaces: the first
    // has to follow, the second has to vanish.
    exec("INSERT INTO favorites (path) VALUES ('/lib/a.jpg')");
    exec("INSERT INTO tags (name, path) VALUES ('old b', '/lib/b.jpg')");
    // The handler captures the fixture by reference, so it must be unsubscribed before the test
    // can return.
    const auto id = ui_events::subscribe([&](const ui_events::Event& e) {
        std::lock_guard l(m);
        if (e.name == "photos-moved") events.push_back(e.data);
    });
    const media::ThumbnailLayout layout(dir.path / "thumbnails");
    const service::MoveDeps deps{facade, *db, layout, {}};
    const std::vector<PhotoMove> moves{{"/lib/a.jpg", "/lib/b.jpg"}};
    auto moved = service::move_photos(deps, moves);
    // Placed ahead of the assertion, because a failing ASSERT leaves the function and would leave
    // a handler pointing at a destroyed fixture.
    ui_events::unsubscribe(id);
    ASSERT_TRUE(moved) << moved.error().message;
    EXPECT_EQ(*moved, moves);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM photos"), "1");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM favorites WHERE path = '/lib/b.jpg'"), "1");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM tags"), "0") << "the replaced photo's tags went with it";
    // The vector of a.jpg now answers for b.jpg. One live row in the snapshot means that neither
    // the old path nor the replaced photo still counts.
    EXPECT_EQ(store->current_snapshot()->vector_for_path("/lib/b.jpg"), va);
    EXPECT_EQ(store->current_snapshot()->live_rows(), 1u);
    std::lock_guard l(m);
    // Exactly one event for the call, its data naming the old path under "from" and the new one
    // under "to".
    EXPECT_EQ(events, (std::vector<std::string>{R"({"from":["/lib/a.jpg"],"to":["/lib/b.jpg"]})"}));
}

// The automatic tags the UI shows come from auto_tags.json, keyed by path: a moved photo keeps
// its own there, and the results of the photo it replaced leave with that photo.
TEST_F(PhotoMovesLibrary, AMovedPhotoKeepsItsAutomaticTagsInTheTaggingResults) {
    add_photo("/at/a.jpg");
    add_photo("/at/b.jpg");
    add_photo("/at/keep.jpg");
    const fs::path results = dir.path / "tagging";
    // keep.jpg takes part in no move and shows that the other entries survive the rewriting of the
    // file.
    ASSERT_TRUE(service::save_result_file(results / service::kAutoTagsFile,
                                          R"({"/at/a.jpg":[{"name":"猫","score":0.31}],"/at/b.jpg":[{"name":"狗","score":0.3}],)"
                                          R"("/at/keep.jpg":[{"name":"天空","score":0.27}]})"));
    const media::ThumbnailLayout layout(dir.path / "thumbnails");
    // The last field is the folder of the tagging results; the tests that leave it empty have no
    // such file to carry along.
    const service::MoveDeps deps{facade, *db, layout, results};
    // The first move goes to a free path. The second starts from where the first ended and lands
    // on a photo that has results of its own.
    ASSERT_TRUE(service::move_photos(deps, std::vector<PhotoMove>{{"/at/a.jpg", "/at/trip/a.jpg"}}));
    ASSERT_TRUE(service::move_photos(deps, std::vector<PhotoMove>{{"/at/trip/a.jpg", "/at/b.jpg"}}));
    const auto view = service::get_auto_tags(results);
    ASSERT_TRUE(view) << view.error().message;
    // The whole text is compared: "猫" has come through both moves to b.jpg, and "狗", which stood
    // there before, is gone.
    EXPECT_EQ(view->str(), R"({"/at/b.jpg":[{"name":"猫","score":0.31}],"/at/keep.jpg":[{"name":"天空","score":0.27}]})");
}

// Editors save to a temporary file and rename it over the photo: that is a change of the photo,
// which keeps its own rows, never a move of a photo the library does not hold over it.
TEST_F(PhotoMovesLibrary, ASaveByRenameOverAPhotoKeepsThePhotosRows) {
    std::vector<float> v(qm::db::kEmbeddingDim, 0.0f);
    v[3] = 1.0f;
    add_record(vector_photo("e", "/lib/edited.jpg", v));
    exec("INSERT INTO favorites (path) VALUES ('/lib/edited.jpg')");
    exec("INSERT INTO tags (name, path) VALUES ('mine', '/lib/edited.jpg')");
    const media::ThumbnailLayout layout(dir.path / "thumbnails");
    const service::MoveDeps deps{facade, *db, layout, {}};
    // The source is a path without a photo row, as an editor's temporary file would be. Treating
    // it as a move would clear the target's rows as those of a replaced photo.
    auto moved = service::move_photos(deps, std::vector<PhotoMove>{{"/lib/.edited.jpg.tmp", "/lib/edited.jpg"}});
    ASSERT_TRUE(moved) << moved.error().message;
    // Leaving out a move is no error: the call succeeds and lists the moves it made, here none.
    EXPECT_TRUE(moved->empty());
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM favorites WHERE path = '/lib/edited.jpg'"), "1");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM tags WHERE path = '/lib/edited.jpg'"), "1");
    EXPECT_EQ(store->current_snapshot()->vector_for_path("/lib/edited.jpg"), v);
}

// A photo put in an album, edited in place, then moved with its folder while the program was
// not running (or in the second it was killed): the start-up walk finds its old path missing and a
// new file of other bytes in the folder its unchanged neighbour went to. It is the same photo.
TEST_F(PhotoMovesLibrary, APhotoEditedJustBeforeItsFolderMovedKeepsWhatTheUserGaveIt) {
    const std::string old_a = "/lib/2024/day/a.jpg", old_b = "/lib/2024/day/b.jpg";
    const std::string new_a = "/other/2024/day/a.jpg", new_b = "/other/2024/day/b.jpg";
    for (const auto& p : {old_a, old_b}) add_photo(p);
    // Both photos get the same stored size, so size alone cannot tell them apart.
    exec("UPDATE photos SET content_hash = 'hash-a', file_size = 60000 WHERE path = '" + old_a + "'");
    // All that the user gave, from the rating to the album cover, hangs on b.jpg, the photo whose
    // content changes.
    exec("UPDATE photos SET content_hash = 'hash-b', file_size = 60000, rating = 4 WHERE path = '" + old_b + "'");
    exec("INSERT INTO favorites (path) VALUES ('" + old_b + "')");
    exec("INSERT INTO tags (name, path) VALUES ('mine', '" + old_b + "')");
    exec("INSERT INTO albums (id, name, cover) VALUES ('al', 'Trip', '" + old_b + "')");
    exec("INSERT INTO album_photos (album_id, path, idx) VALUES ('al', '" + old_b + "', 0)");

    // Read while the rows still carry the old paths, since the matching needs the stored sizes and
    // hashes of the missing photos.
    auto missing = db::stored_fingerprints(*db, std::vector<std::string>{old_a, old_b});
    ASSERT_TRUE(missing) << missing.error().message;
    const std::vector<std::string> fresh{new_a, new_b};
    // a.jpg is unchanged at its new place. b.jpg has both another size and another hash, so
    // nothing but its folder can link it to the old row.
    const std::map<std::string, std::pair<std::uint64_t, std::string>> on_disk = {
        {new_a, {60000, "hash-a"}}, {new_b, {61234, "hash-b-edited"}}};
    // at() throws for a path not in the map, so asking about anything but the new files would fail
    // the test.
    const auto matched = service::match_moves_while_closed(
        *missing, fresh, [&](const std::string& p) -> std::optional<std::uint64_t> { return on_disk.at(p).first; },
        [&](const std::string& p, std::uint64_t) { return on_disk.at(p).second; });
    // a.jpg matches by size and hash and shows /lib/2024/day going to /other/2024/day; b.jpg is
    // then found under its own name there.
    ASSERT_EQ(matched, (std::vector<PhotoMove>{{old_a, new_a}, {old_b, new_b}}));
    const media::ThumbnailLayout layout(dir.path / "thumbnails");
    ASSERT_TRUE(service::move_photos(service::MoveDeps{facade, *db, layout, {}}, matched));

    // Adds the new path as the condition, so each count sees only rows that have followed the
    // photo.
    const auto of = [&](const std::string& sql) { return scalar(sql + " WHERE path = '" + new_b + "'"); };
    EXPECT_EQ(of("SELECT COUNT(*) FROM album_photos"), "1");
    // A cover is a column of the album and not a row keyed by path, so it has to be rewritten
    // separately.
    EXPECT_EQ(scalar("SELECT cover FROM albums WHERE id = 'al'"), new_b);
    EXPECT_EQ(of("SELECT COUNT(*) FROM tags"), "1");
    EXPECT_EQ(of("SELECT COUNT(*) FROM favorites"), "1");
    EXPECT_EQ(of("SELECT rating FROM photos"), "4");
    // No photo row may stay under the old folder, or the same photo would be listed twice.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM photos WHERE path LIKE '/lib/%'"), "0");
}

// A window that has not applied the move yet saves its whole stores with the old paths: they
// land on the photo's new path, unless a photo is at the old path again.
TEST_F(PhotoMovesLibrary, AStaleWholeStoreSaveLandsOnTheMovedPhoto) {
    add_photo("/fw/a.jpg");
    add_photo("/fw/c.jpg");
    const media::ThumbnailLayout layout(dir.path / "thumbnails");
    const service::MoveDeps deps{facade, *db, layout, {}};
    // Two moves in a row take a.jpg to b.jpg and on to sub/b.jpg, so a save naming a.jpg has to be
    // led through both steps.
    ASSERT_TRUE(service::move_photos(deps, std::vector<PhotoMove>{{"/fw/a.jpg", "/fw/b.jpg"}}));
    ASSERT_TRUE(service::move_photos(deps, std::vector<PhotoMove>{{"/fw/b.jpg", "/fw/sub/b.jpg"}}));
    ASSERT_TRUE(service::move_photos(deps, std::vector<PhotoMove>{{"/fw/c.jpg", "/fw/d.jpg"}}));
    // Added only after c.jpg has moved away: the path has a move on record and a photo of its own
    // again, and the photo takes precedence.
    add_photo("/fw/c.jpg");  // a new photo under the old name

    // Covers a stale path, the current path of the same photo, and a path in use again, all in one
    // save.
    TagsData tags{{{"/fw/a.jpg", {"cat", "dog"}}, {"/fw/sub/b.jpg", {"dog"}}, {"/fw/c.jpg", {"new"}}}};
    service::forward_moved_paths(*db, tags);
    // Two entries meet on one photo and are merged: "dog" from the current path comes first, then
    // "cat" from the stale one, whose own "dog" is not added again. The names for c.jpg stay with
    // the new photo there.
    EXPECT_EQ(tags.tags, (std::map<std::string, std::vector<std::string>>{{"/fw/c.jpg", {"new"}},
                                                                          {"/fw/sub/b.jpg", {"dog", "cat"}}}));
    // a.jpg leads to sub/b.jpg, which is in the list already and must appear once. x.jpg was never
    // moved and passes through, although the library holds no such photo.
    FavoritesData favorites{{"/fw/a.jpg", "/fw/sub/b.jpg", "/fw/x.jpg"}};
    service::forward_moved_paths(*db, favorites);
    EXPECT_EQ(favorites.favorites, (std::vector<std::string>{"/fw/sub/b.jpg", "/fw/x.jpg"}));
    RotationsData rotations{{{"/fw/a.jpg", 90}}};
    service::forward_moved_paths(*db, rotations);
    EXPECT_EQ(rotations.rotations, (std::map<std::string, std::int32_t>{{"/fw/sub/b.jpg", 90}}));
    // The cover and the photo list are separate fields and both name the stale path. c.jpg stays
    // as it is, for the photo now at that path.
    AlbumsData albums{{AlbumEntry{"al", "Trip", "/fw/a.jpg", {"/fw/a.jpg", "/fw/c.jpg"}}}};
    service::forward_moved_paths(*db, albums);
    EXPECT_EQ(albums.albums.front().cover, "/fw/sub/b.jpg");
    EXPECT_EQ(albums.albums.front().photos, (std::vector<std::string>{"/fw/sub/b.jpg", "/fw/c.jpg"}));
}

}  // namespace
