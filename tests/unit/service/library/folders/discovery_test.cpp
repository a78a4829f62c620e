#include <stdlib.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "common/indexing_fixture.hpp"
#include "platform/data_dirs.hpp"
#include "service/indexing/automatic/folder_watcher.hpp"
#include "service/library/folders/photo_discovery.hpp"

namespace {

namespace fs = std::filesystem;

using qm::service::collect_photo_paths;

std::vector<std::string> names_of(const std::vector<std::string>& paths, const fs::path& root) {
    std::vector<std::string> out;
    for (const auto& p : paths) out.push_back(fs::path(p).lexically_relative(root).string());
    std::sort(out.begin(), out.end());
    return out;
}

TEST(PhotoDiscovery, ExtensionAndSizeDecideWhatIsCollected) {
    it::TempDir dir;
    struct Case {
        const char* name;
        std::size_t size;
        bool collected;
    } cases[] = {
        {"IMG_0001.JPG", 60'000, true},   {"small.jpg", 51'199, false}, {"exact.jpg", 51'200, true},
        {"scan.tiff", 60'000, true},      {"scan.tif", 60'000, false},  {"photo.jpeg.bak", 60'000, false},
        {".jpg", 60'000, false},          {"noext", 60'000, false},     {"raw.CR3", 60'000, true},
        {"p.HEIC", 60'000, true},         {"a.webp", 60'000, true},
    };
    for (const auto& c : cases) it::write_sized(dir.path / c.name, c.size);
    const auto found = names_of(collect_photo_paths({dir.path.string()}), dir.path);
    for (const auto& c : cases)
        EXPECT_EQ(std::count(found.begin(), found.end(), c.name), c.collected ? 1 : 0) << c.name;
}

// Every path the library keeps travels as JSON text: a photo whose name is not valid UTF-8 is not
// indexed (it would be listed, but never served, rated or sized), and the folder's last walk says
// how many were passed over.
TEST(PhotoDiscovery, NamesThatAreNotUtf8AreSkippedAndCounted) {
    it::TempDir dir;
    const fs::path root = dir.path / "Photos";
    it::write_sized(root / "ok.jpg", 60'000);
    it::write_sized(root / "猫.jpg", 60'000);
    it::write_sized(root / "latin1-\xe9t\xe9.jpg", 60'000);
    it::write_sized(root / "folder-\xff" / "inner.jpg", 60'000);
    it::write_sized(root / "small-\xff.jpg", 1'000);  // too small: no photo, so no skipped photo either
    const std::vector<std::string> expected = {"ok.jpg", "猫.jpg"};
    EXPECT_EQ(names_of(collect_photo_paths({root.string()}), root), expected) << "the full scan's walk";
    auto skipped = qm::service::skipped_names_of(root.string() + "/");
    ASSERT_TRUE(skipped) << "counted under the folder's key";
    EXPECT_EQ(skipped->count, 2u);
    EXPECT_EQ(names_of(qm::service::list_folder_photos(root.string(), {}), root), expected) << "the reconcile's walk";
    EXPECT_EQ(qm::service::skipped_names_of(root.string())->count, 2u) << "a second walk counts again, not on top";

    fs::remove(root / "latin1-\xe9t\xe9.jpg");
    fs::remove_all(root / "folder-\xff");
    (void)collect_photo_paths({root.string()});
    EXPECT_FALSE(qm::service::skipped_names_of(root.string())) << "none left: nothing said";
}

TEST(PhotoDiscovery, FoldersSystemFoldersAndExclusions) {
    it::TempDir dir;
    const fs::path root = dir.path / "Photos";
    it::write_sized(root / "photos.jpg" / "inner.jpg", 60'000);  // a folder with a photo name
    it::write_sized(root / "$RECYCLE.BIN" / "gone.jpg", 60'000);
    it::write_sized(root / "a" / "System Volume Information" / "gone.jpg", 60'000);
    it::write_sized(root / "Private" / "secret.jpg", 60'000);
    it::write_sized(root / "Private" / "deeper" / "secret2.jpg", 60'000);
    it::write_sized(root / "Private2" / "kept.jpg", 60'000);
    it::write_sized(root / ".hidden" / "h.png", 60'000);
    const qm::service::ExcludedSubdirs excluded{{root.string() + "/", {(root / "Private").string() + "/"}}};
    const auto found = names_of(
        collect_photo_paths({(dir.path / "missing").string(), root.string()}, excluded), root);
    EXPECT_EQ(found, (std::vector<std::string>{".hidden/h.png", "Private2/kept.jpg", "photos.jpg/inner.jpg"}));
}

// The fixture of the route rules: a hard link, a folder reached through a link from another
// source folder, nested source folders.
TEST(PhotoDiscovery, EveryRouteToAFileIsListed) {
    it::TempDir dir;
    const fs::path hard = dir.path / "hard", linked = dir.path / "L", target = dir.path / "O";
    it::write_sized(hard / "a.jpg", 60'000);
    fs::create_hard_link(hard / "a.jpg", hard / "b.jpg");
    it::write_sized(target / "e.jpg", 60'000);
    fs::create_directories(linked);
    fs::create_directory_symlink("../O", linked / "o");
    it::write_sized(dir.path / "lib" / "sub" / "inner.jpg", 60'000);
    const auto listed = [&](std::vector<std::string> folders) {
        for (auto& f : folders) f = (dir.path / f).string();
        return names_of(collect_photo_paths(folders), dir.path);
    };
    struct Case {
        std::vector<std::string> folders;
        std::vector<std::string> expected;
        const char* why;
    } cases[] = {
        {{"hard"}, {"hard/a.jpg", "hard/b.jpg"}, "two names of one file are two photos"},
        {{"L", "O"}, {"L/o/e.jpg", "O/e.jpg"}, "a file under a folder link keeps its own folder's path too"},
        {{"O", "L"}, {"L/o/e.jpg", "O/e.jpg"}, "whichever source folder comes first"},
        {{"lib", "lib/sub"}, {"lib/sub/inner.jpg", "lib/sub/inner.jpg"}, "a nested source folder lists it again"},
    };
    for (const auto& c : cases) EXPECT_EQ(listed(c.folders), c.expected) << c.why;
    // Counting one folder (prescan, source status) walks by the same rules.
    const auto count = [](const fs::path& folder) { return qm::service::list_folder_photos(folder.string(), {}).size(); };
    EXPECT_EQ(count(hard), 2u);
    EXPECT_EQ(count(target), 1u) << "O keeps its photo although L reaches it too";
    EXPECT_EQ(count(linked), 1u);
}

TEST(PhotoDiscovery, LinkLoopsEndWhereTheyWouldRepeatTheRoute) {
    it::TempDir dir;
    const fs::path root = dir.path / "lib";
    it::write_sized(root / "top.jpg", 60'000);
    it::write_sized(root / "sub" / "inner.jpg", 60'000);
    fs::create_directory_symlink(root, root / "sub" / "back-to-top");
    fs::create_directory_symlink(".", root / "sub" / "self");
    // A link to the folder above the source folder: that folder's other photos are one route
    // further, and only its way back down into lib is a loop.
    it::write_sized(dir.path / "beside" / "x.jpg", 60'000);
    fs::create_directory_symlink("..", root / "up");
    // Two folders linking to each other.
    it::write_sized(root / "a" / "pa.jpg", 60'000);
    it::write_sized(root / "b" / "pb.jpg", 60'000);
    fs::create_directory_symlink("../b", root / "a" / "to-b");
    fs::create_directory_symlink("../a", root / "b" / "to-a");
    const auto found = names_of(collect_photo_paths({root.string()}), root);
    EXPECT_EQ(found, (std::vector<std::string>{"a/pa.jpg", "a/to-b/pb.jpg", "b/pb.jpg", "b/to-a/pa.jpg",
                                               "sub/inner.jpg", "top.jpg", "up/beside/x.jpg"}));
}

}  // namespace

namespace {

// A source folder that holds the data folder (the home folder, say) must not index the
// program's own previews and thumbnails, nor the photos the user deleted into the bin. Runs in
// a process of its own with a data home of its own (QM_OWN_DATA_CASE); skipped in the plain run.
TEST(PhotoDiscovery, TheDataFolderAndTheBinAreNoSourcePhotos) {
    if (std::getenv("QM_OWN_DATA_CASE") == nullptr) GTEST_SKIP() << "needs a data home of its own";
    const fs::path home = qm::platform::roaming_data_dir();
    struct Case {
        fs::path file;
        bool photo;
    };
    const std::vector<Case> cases = {
        {home / "Pictures" / "a.jpg", true},
        {home / "Trash" / "files" / "deleted.jpg", false},
        {qm::platform::app_data_dir() / "previews" / "p_0123_1.jpg", false},
        {home / "Trash2" / "kept.jpg", true},
    };
    for (const auto& c : cases) it::write_sized(c.file, 60'000);
    const auto found = collect_photo_paths({home.string()});
    for (const auto& c : cases) {
        EXPECT_EQ(std::count(found.begin(), found.end(), c.file.string()), c.photo ? 1 : 0) << "walk: " << c.file;
        EXPECT_EQ(qm::service::passes_watch_tests(c.file.string(), {}), c.photo) << "watcher: " << c.file;
    }
    for (const auto& c : cases) fs::remove(c.file);
}

}  // namespace
