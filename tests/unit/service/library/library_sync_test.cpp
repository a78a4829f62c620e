// The UI's organisation sets read and replaced whole: what each save stores, what a read
// answers, and the photos a move of this run took elsewhere.
#include "service/library/library_sync.hpp"

#include <gtest/gtest.h>

#include "service/library/photo_moves.hpp"
#include "unit/db/db_fixture.hpp"

namespace {

using namespace qm;
using Names = std::vector<std::string>;

// Flattens a Result of any value type to one string, so calls with different return types can be
// compared in one table. A call that succeeds reads "ok" and so fails the comparison with the
// expected message.
template <class T>
std::string error_of(const Result<T>& r) {
    return r ? "ok" : r.error().message;
}

TEST(LibrarySync, EveryReadAndSaveSaysWhenTheDatabaseIsNotOpen) {
    // Wrapped in std::function because the calls return Results of different types. The saves are
    // given empty sets, so the null database is what each call has to answer for.
    const std::vector<std::pair<const char*, std::function<std::string()>>> calls = {
        {"tags", [] { return error_of(service::synced_tags(nullptr)); }},
        {"save tags", [] { return error_of(service::save_synced_tags(nullptr, {})); }},
        {"automatic names", [] { return error_of(service::automatic_tag_names(nullptr)); }},
        {"favourites", [] { return error_of(service::synced_favorites(nullptr)); }},
        {"save favourites", [] { return error_of(service::save_synced_favorites(nullptr, {})); }},
        {"rotations", [] { return error_of(service::synced_rotations(nullptr)); }},
        {"save rotations", [] { return error_of(service::save_synced_rotations(nullptr, {})); }},
        {"albums", [] { return error_of(service::synced_albums(nullptr)); }},
        {"save albums", [] { return error_of(service::save_synced_albums(nullptr, {})); }},
    };
    for (const auto& [what, call] : calls) EXPECT_EQ(call(), "relational_db 未初始化") << what;
}

class LibrarySyncTest : public LibraryTest {};

TEST_F(LibrarySyncTest, TagsTravelByPhotoAndAreStoredByName) {
    // A library without tags answers an empty set, not an error.
    ASSERT_EQ(service::synced_tags(db.get()), TagsData{});
    // The set holds two awkward shapes: a name given twice and a photo with no names. The answer
    // repeats both as sent, while the table ends up with two rows, both for "/a".
    const auto saved = service::save_synced_tags(db.get(), TagsData{{{"/a", {"猫", "猫", "dog"}}, {"/b", {}}}});
    ASSERT_TRUE(saved) << saved.error().message;
    EXPECT_EQ(saved->tags, (std::map<std::string, Names>{{"/a", {"猫", "猫", "dog"}}, {"/b", {}}}))
        << "the record as the UI named it";
    // With no second set given, both names are stored with source 'user'. Sorting is by the joined
    // text, where ASCII "dog" comes before the multi-byte "猫".
    EXPECT_EQ(column("SELECT name || '|' || path || '|' || source FROM tags ORDER BY 1"),
              (Names{"dog|/a|user", "猫|/a|user"}));
    // The read is built from rows, so "/b", which has none, is missing, the doubled name appears
    // once, and the names are not in the order they were sent.
    EXPECT_EQ(service::synced_tags(db.get())->tags, (std::map<std::string, Names>{{"/a", {"dog", "猫"}}}));

    // Written straight to the table, so there is an automatic row that no save through the service
    // has touched.
    exec("INSERT INTO tags (name, path, source) VALUES ('receipt', '/r', 'auto')");
    EXPECT_EQ(service::automatic_tag_names(db.get()), Names{"receipt"});
    ASSERT_TRUE(service::save_synced_tags(db.get(), {}));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM tags"), "0") << "an empty set deletes automatic tags too";
}

// The UI's save after a tagging run names the AI tags it kept: stored as automatic, so the
// names count as automatic ones.
TEST_F(LibrarySyncTest, ASaveNamesTheAiTagsItKeptAsAutomatic) {
    // The second set marks names of the first: "草原" is in both and gets 'auto', "猫" is only in the
    // first and gets 'user'.
    ASSERT_TRUE(service::save_synced_tags(db.get(), TagsData{{{"/a", {"猫", "草原"}}}}, TagsData{{{"/a", {"草原"}}}}));
    EXPECT_EQ(column("SELECT name || '|' || path || '|' || source FROM tags ORDER BY 1"),
              (Names{"猫|/a|user", "草原|/a|auto"}));
    EXPECT_EQ(service::automatic_tag_names(db.get()), Names{"草原"});
}

TEST_F(LibrarySyncTest, FavouritesAndRotationsAreReplacedWhole) {
    EXPECT_EQ(service::synced_favorites(db.get()), FavoritesData{});
    // The answer keeps the doubled "/b" and the order sent; only the table reduces it to one row
    // per path.
    ASSERT_EQ(service::save_synced_favorites(db.get(), FavoritesData{{"/b", "/a", "/b"}}),
              (FavoritesData{{"/b", "/a", "/b"}}));
    EXPECT_EQ(column("SELECT path FROM favorites ORDER BY path"), (Names{"/a", "/b"}));

    // Angles outside a single turn come back as sent: 450 is not reduced to 90, nor -90 turned
    // into 270.
    ASSERT_TRUE(service::save_synced_rotations(db.get(), RotationsData{{{"/x", 450}, {"/y", -90}}}));
    EXPECT_EQ(service::synced_rotations(db.get()), (RotationsData{{{"/x", 450}, {"/y", -90}}}));
    // An empty set means "no rotations", not "nothing to change", so the earlier rows go.
    ASSERT_TRUE(service::save_synced_rotations(db.get(), {}));
    EXPECT_EQ(service::synced_rotations(db.get()), RotationsData{});
}

TEST_F(LibrarySyncTest, AlbumsAreStoredInTheOrderSentAndARefusedSetKeepsTheStoredOne) {
    // The ids run "b" then "a", so a read sorted by id would show up. "/1" stands first and last
    // around "/2", which tells whether its first or its later place wins.
    AlbumsData sent{{AlbumEntry{"b", "Trip", std::nullopt, {"/1", "/2", "/1"}, 17},
                     AlbumEntry{"a", "Array", std::nullopt, {"/3"}, 2.5}}};
    ASSERT_TRUE(service::save_synced_albums(db.get(), sent));
    const auto stored = service::synced_albums(db.get());
    ASSERT_TRUE(stored);
    ASSERT_EQ(stored->albums.size(), 2u);
    EXPECT_EQ(stored->albums[0].id, "b");
    EXPECT_EQ(stored->albums[0].photos, (Names{"/2", "/1"})) << "a repeated photo at its later place";
    EXPECT_EQ(stored->albums[1].id, "a");

    // Two albums with one id: the second insert breaks the unique key after the replacing has
    // begun, so the stored set survives only if the whole save is undone.
    const AlbumEntry clash{"x", "", std::nullopt, {}, 0};
    const auto refused = service::save_synced_albums(db.get(), AlbumsData{{clash, clash}});
    ASSERT_FALSE(refused);
    // SQLite's own message reaches the caller unchanged.
    EXPECT_EQ(refused.error().message, "UNIQUE constraint failed: albums.id");
    EXPECT_EQ(service::synced_albums(db.get()), *stored) << "the stored albums are all still there";
}

// A window that has not applied "photos-moved" yet saves with the old path: the photo's set
// lands on its new path, and the record answered (what the listeners hear) says so.
TEST_F(LibrarySyncTest, ASaveNamingAMovedPhotoByItsOldPathLandsOnItsNewOne) {
    add_photo("/sync/old.jpg");
    const media::ThumbnailLayout layout(dir.path / "thumbnails");
    const service::MoveDeps deps{facade, *db, layout, {}};
    // The move has to come before the save, as it is what tells the save where the old path leads.
    ASSERT_TRUE(service::move_photos(deps, std::vector<db::PhotoMove>{{"/sync/old.jpg", "/sync/new.jpg"}}));

    const auto saved = service::save_synced_favorites(db.get(), FavoritesData{{"/sync/old.jpg"}});
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->favorites, Names{"/sync/new.jpg"});
    EXPECT_EQ(column("SELECT path FROM favorites"), Names{"/sync/new.jpg"});
}

}  // namespace
