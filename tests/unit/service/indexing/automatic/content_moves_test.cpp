// A folder the watcher saw leave but not land (moved into a folder made just before it) keeps its
// photos: they are found by content among the files that arrived, edited ones where their folder
// went; and a reconcile never purges a photo the watcher re-keyed while it walked.
#include "service/indexing/automatic/content_moves.hpp"

#include <gtest/gtest.h>

#include "common/indexing_fixture.hpp"
#include "media/decode/photo_file.hpp"
#include "service/indexing/automatic/startup_reconcile.hpp"
#include "unit/db/db_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qm;
using db::PhotoMove;

class ContentMoves : public LibraryTest {
protected:
    // A photo row for a file of that content, as the light rows store it.
    void add_row_of(const std::string& path, const std::string& content) {
        const fs::path probe = dir.path / "probe.jpg";
        it::write_file(probe, content);
        const std::string hash = media::PhotoFile(probe.string()).content_fingerprint();
        fs::remove(probe);
        add_photo(path, ", content_hash, file_size", ", '" + hash + "', " + std::to_string(content.size()));
    }
    std::string in(const std::string& sql, const std::string& path) { return scalar(sql + " WHERE path = '" + path + "'"); }
};

TEST_F(ContentMoves, AFolderMovedUnseenKeepsItsPhotosAlsoOneEditedJustBefore) {
    const std::string a(60'000, 'a'), b(60'000, 'b'), b_edited(61'000, 'B'), c(60'000, 'c');
    const std::string old_dir = (dir.path / "Photos/2022/05/11").string();
    const fs::path new_dir = dir.path / "Camera/2022/05/11";
    add_row_of(old_dir + "/a.jpg", a);
    add_row_of(old_dir + "/b.jpg", b);
    add_row_of(old_dir + "/c.jpg", c);
    add_row_of((dir.path / "Photos/2022/05/110/x.jpg").string(), a + "x");  // beside it, not below it
    exec("INSERT INTO albums (id, name, cover) VALUES ('al', 'Trip', '')");
    exec("INSERT INTO album_photos (album_id, path, idx) VALUES ('al', '" + old_dir + "/b.jpg', 0)");
    exec("INSERT INTO favorites (path) VALUES ('" + old_dir + "/b.jpg')");
    exec("INSERT INTO tags (name, path) VALUES ('mine', '" + old_dir + "/a.jpg')");
    exec("UPDATE photos SET rating = 4 WHERE path = '" + old_dir + "/b.jpg'");
    it::write_file(new_dir / "a.jpg", a);
    it::write_file(new_dir / "b.jpg", b_edited);  // saved by an editor just before the move
    it::write_file(dir.path / "Camera/other.jpg", c + "other");
    const std::vector<std::string> arrived = {(new_dir / "a.jpg").string(), (new_dir / "b.jpg").string(),
                                              (dir.path / "Camera/other.jpg").string()};
    const media::ThumbnailLayout layout(dir.path / "thumbnails");
    const service::MoveDeps deps{facade, *db, layout, {}};

    auto followed = service::follow_folder_by_content(deps, old_dir, arrived);
    ASSERT_TRUE(followed) << followed.error().message;
    EXPECT_EQ(followed->moved, (std::vector<PhotoMove>{{old_dir + "/a.jpg", (new_dir / "a.jpg").string()},
                                                       {old_dir + "/b.jpg", (new_dir / "b.jpg").string()}}));
    EXPECT_EQ(followed->left, 1u) << "c.jpg arrived nowhere: the reconcile decides about it";
    const std::string new_b = (new_dir / "b.jpg").string();
    EXPECT_EQ(in("SELECT COUNT(*) FROM album_photos", new_b), "1");
    EXPECT_EQ(in("SELECT COUNT(*) FROM favorites", new_b), "1");
    EXPECT_EQ(in("SELECT rating FROM photos", new_b), "4");
    EXPECT_EQ(in("SELECT COUNT(*) FROM tags", (new_dir / "a.jpg").string()), "1");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM photos WHERE path LIKE '%/110/x.jpg'"), "1");

    // The photo that arrived nowhere is back at its path: nothing is left to look for.
    it::write_file(old_dir + "/c.jpg", c);
    followed = service::follow_folder_by_content(deps, old_dir, arrived);
    ASSERT_TRUE(followed) << followed.error().message;
    EXPECT_TRUE(followed->moved.empty());
    EXPECT_EQ(followed->left, 0u);
}

// A photo the watcher re-keyed while the reconcile walked (its old path is gone and has no row
// now) and a photo back at its path are not purged; a row whose file is gone is.
TEST_F(ContentMoves, TheReconcilePurgesOnlyRowsStillWithoutTheirFile) {
    const std::string gone = (dir.path / "gone.jpg").string(), moved = (dir.path / "moved.jpg").string(),
                      back = (dir.path / "back.jpg").string();
    add_photo(gone);
    add_photo(back);
    add_photo((dir.path / "moved to.jpg").string());
    it::write_sized(back, 60'000);
    std::vector<std::string> to_purge = {back, gone, moved};
    service::keep_rows_still_missing(*db, to_purge);
    EXPECT_EQ(to_purge, (std::vector<std::string>{gone}));
}

}  // namespace
