// Folder listing: list_subdirs' cases on small trees, the folder
// browser's roots from a fake mountinfo and home, and the browse scope after realpath.
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include <gtest/gtest.h>

#include "common/temp_dir.hpp"
#include "records/json_codec.hpp"
#include "service/library/folders/folder_listing.hpp"

namespace fs = std::filesystem;
using namespace qm::service;

namespace {

// The temporary stream closes at the end of its statement, so the file is complete before a test
// lists the folder. One byte is enough because has_images goes by names.
void touch(const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << "x";
}

std::vector<std::string> names(const std::vector<qm::SubdirEntry>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.name);
    return out;
}

// Returns a pointer into the caller's vector, valid only while that vector lives unchanged. Null
// means no row has the name, so the result is checked before it is read.
const qm::SubdirEntry* row(const std::vector<qm::SubdirEntry>& rows, std::string_view name) {
    for (const auto& r : rows)
        if (r.name == name) return &r;
    return nullptr;
}

}  // namespace

TEST(FolderListing, AMissingPathOrAFileListsNothing) {
    qm_test::TempDir t("qm-subdirs");
    touch(t / "photo.jpg");
    // A missing path, a plain file and an empty string each give a successful empty list, not an
    // error.
    for (const std::string& dir : {(t / "none").string(), (t / "photo.jpg").string(), std::string()}) {
        auto rows = list_subdirs(dir);
        ASSERT_TRUE(rows.has_value()) << dir;
        EXPECT_TRUE(rows->empty()) << dir;
    }
    fs::create_directories(t / "empty");
    auto rows = list_subdirs((t / "empty").string());
    ASSERT_TRUE(rows.has_value());
    EXPECT_TRUE(rows->empty());
    EXPECT_EQ(qm::json::to_text(*rows), "[]");
}

TEST(FolderListing, SortsByTheLowerCasedNameAndListsOnlyFolders) {
    qm_test::TempDir t("qm-subdirs");
    for (const char* d : {"b", "C", "a", "zeta", "\xC3\x84rger", "eve"}) fs::create_directories(t / d);
    touch(t / "file.jpg");
    // A link to a folder is listed under its own name, while a link whose target is missing is
    // left out like a plain file.
    fs::create_directory_symlink(t / "b", t / "link-to-b");
    fs::create_symlink(t / "gone", t / "dangling");
    auto rows = list_subdirs(t.path.string());
    ASSERT_TRUE(rows.has_value());
    // Case does not order; "Ä" lower-cases to "ä", whose bytes come after every ASCII letter.
    EXPECT_EQ(names(*rows), (std::vector<std::string>{"a", "b", "C", "eve", "link-to-b", "zeta", "\xC3\x84rger"}));
}

// Lower-cased, A and a compare equal, so the sort has to be stable to keep them in the order they
// were read. The test needs a file system that tells the two names apart; elsewhere the size check
// of 3 fails.
TEST(FolderListing, NamesThatLowerCaseAlikeKeepTheSystemsOrder) {
    qm_test::TempDir t("qm-subdirs");
    for (const char* d : {"b", "A", "a"}) fs::create_directories(t / d);
    auto rows = list_subdirs(t.path.string());
    ASSERT_TRUE(rows.has_value());
    ASSERT_EQ(rows->size(), 3u);
    EXPECT_EQ((*rows)[2].name, "b");
    // A and a keep the order the directory listing gave them.
    std::vector<std::string> system_order;
    for (const auto& e : fs::directory_iterator(t.path))
        if (e.path().filename() != "b") system_order.push_back(e.path().filename().string());
    EXPECT_EQ((std::vector<std::string>{(*rows)[0].name, (*rows)[1].name}), system_order);
}

TEST(FolderListing, HasImagesLooksAtTheSubfoldersOwnEntriesByName) {
    qm_test::TempDir t("qm-subdirs");
    touch(t / "camera" / "IMG_0001.JPG");
    touch(t / "scans" / "scan.tif");
    touch(t / "deep" / "2023" / "a.jpg");
    touch(t / "dotfile" / ".jpg");
    fs::create_directories(t / "named" / "x.jpg");  // a folder named like a photo counts too
    touch(t / "raw" / "r.CR3");
    fs::create_directories(t / "none");
    auto rows = list_subdirs(t.path.string());
    ASSERT_TRUE(rows.has_value());
    struct Case { const char* name; bool has_images; const char* why; };
    const Case cases[] = {
        {"camera", true, "an upper-case extension"},
        {"scans", false, "tif is not among the extensions"},
        {"deep", false, "photos only in a deeper folder"},
        {"dotfile", false, "a name whose only dot is its first character has no extension"},
        {"named", true, "an entry counts by its name alone"},
        {"raw", true, "a RAW extension"},
        {"none", false, "an empty folder"},
    };
    for (const auto& c : cases) {
        const auto* r = row(*rows, c.name);
        ASSERT_NE(r, nullptr) << c.name;
        EXPECT_EQ(r->has_images, c.has_images) << c.why;
    }
}

TEST(FolderListing, PathsJoinTheFolderTextAsGivenWithASlash) {
    qm_test::TempDir t("qm-subdirs");
    fs::create_directories(t / "p" / "2023");
    const std::string dir = (t / "p").string();
    // Both spellings must give the same child path: a slash is added only when the given text
    // lacks one, so dir/ does not become dir//2023.
    for (const std::string& given : {dir, dir + "/"}) {
        auto rows = list_subdirs(given);
        ASSERT_TRUE(rows.has_value());
        ASSERT_EQ(rows->size(), 1u);
        EXPECT_EQ((*rows)[0].path, dir + "/2023") << given;
    }
    // Through a link the text stays the link's, not the real folder's.
    fs::create_directory_symlink(t / "p", t / "via");
    auto rows = list_subdirs((t / "via").string());
    ASSERT_TRUE(rows.has_value());
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0].path, (t / "via").string() + "/2023");
    // The whole text is compared, which fixes the order of the keys as well as their values.
    EXPECT_EQ(qm::json::to_text((*rows)[0]),
              "{\"name\":\"2023\",\"path\":\"" + (t / "via").string() + "/2023\",\"has_images\":false}");
}

TEST(FolderListing, ANameThatIsNotUtf8IsShownWithReplacementCharacters) {
    qm_test::TempDir t("qm-subdirs");
    // The byte E9 opens a multi-byte UTF-8 sequence that does not continue here, so the shown name
    // carries U+FFFD, the bytes EF BF BD, in its place. The folder still keeps its row.
    fs::create_directories(t / "caf\xE9");
    auto rows = list_subdirs(t.path.string());
    ASSERT_TRUE(rows.has_value());
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0].name, "caf\xEF\xBF\xBD");
}

TEST(FolderRoots, UserMountPointsFromMountinfo) {
    // The doubled backslash puts the four characters \040 into the text, which must come back as a
    // space. Between the options and the lone hyphen stand none to two fields (shared:5 master:2),
    // so the type has to be found from the hyphen and not at a fixed position.
    const std::string mountinfo =
        "22 1 0:21 / / rw,relatime - overlay overlay rw\n"
        "25 22 8:1 / /boot rw - ext4 /dev/sda1 rw\n"
        "26 22 8:17 / /media/u/My\\040Disk rw,nosuid shared:7 - vfat /dev/sdb1 rw\n"
        "27 22 8:33 / /data rw - ext4 /dev/sdc1 rw\n"
        "28 22 0:5 / /proc rw - proc proc rw\n"
        "29 22 0:30 / /mnt/nas rw - nfs4 server:/export rw\n"
        "30 22 8:2 / /home rw - ext4 /dev/sda2 rw\n"
        "31 22 8:3 / /home/u/ext rw - ext4 /dev/sda3 rw\n"
        "32 22 8:1 /etc/hosts /etc/hosts rw - ext4 /dev/sda1 rw\n"
        "33 22 0:40 / /run/media/u/stick rw shared:5 master:2 - exfat /dev/sdd1 rw\n"
        "34 22 8:17 / /media/u/My\\040Disk rw - vfat /dev/sdb1 rw\n"
        "35 22 0:41 / /srv/cache rw - tmpfs tmpfs rw\n"
        "36 22 0:42 / /run/user/1000 rw - tmpfs tmpfs rw\n"
        "37 22 0:43 / /mnt/ram rw - tmpfs scratch rw\n"
        "a line that is no mount\n";
    // The order is that of the lines, and the disk listed twice at one mount point appears once.
    // /home is dropped because the home folder lies in it, /home/u/ext because it lies below the
    // home folder, and /mnt/ram because it is a tmpfs, although /mnt/nas beside it stays.
    EXPECT_EQ(user_mount_points(mountinfo, "/home/u/"),
              (std::vector<std::string>{"/media/u/My Disk", "/data", "/mnt/nas", "/run/media/u/stick"}));
    // Without a home folder, /home is a user's file system like /data.
    const auto no_home = user_mount_points(mountinfo, "");
    EXPECT_NE(std::find(no_home.begin(), no_home.end(), "/home"), no_home.end());
}

TEST(FolderRoots, HomeFirstThenMountsThatAreFolders) {
    qm_test::TempDir t("qm-roots");
    fs::create_directories(t / "home" / "me");
    // The second value given to folder_roots stands in for the root of the file system, and
    // proc/self/mountinfo is looked up below it, which is why proc appears twice here.
    const fs::path info = t / "proc" / "proc" / "self" / "mountinfo";
    fs::create_directories(info.parent_path());
    // This line would pass as a user's mount by its text, but the folder is not expected to exist
    // on the machine, so only the home root is left.
    std::ofstream(info) << "26 22 8:17 / /media/qm-none-such-disk rw - vfat /dev/sdb1 rw\n";
    auto roots = folder_roots({t / "home" / "me", t / "proc"});
    ASSERT_EQ(roots.size(), 1u);
    EXPECT_EQ(roots[0], (FolderRoot{"home", "me", (t / "home" / "me").string()}));
    EXPECT_EQ(qm::json::to_text(roots[0]),
              "{\"kind\":\"home\",\"name\":\"me\",\"path\":\"" + (t / "home" / "me").string() + "\"}");
    // No mountinfo and no home folder: no roots at all.
    EXPECT_TRUE(folder_roots({t / "missing", t / "no-proc"}).empty());
}

TEST(FolderRoots, BrowsingStaysInsideTheRootsAfterRealpath) {
    qm_test::TempDir t("qm-roots");
    const fs::path home = t / "home";
    fs::create_directories(home / "Pictures");
    fs::create_directories(t / "outside" / "secret");
    // The link out leads from inside the root to outside and back-in leads the other way, so a
    // check on the unresolved text would get both wrong.
    fs::create_directory_symlink(t / "outside", home / "out");
    fs::create_directory_symlink(home / "Pictures", t / "outside" / "back-in");
    const std::vector<FolderRoot> roots = {{"home", "home", home.string()}};
    // Refuses every path as a source folder, so in the table below the roots alone decide.
    const auto never = [](const std::string&) { return false; };
    struct Case { std::string dir; bool allowed; const char* why; };
    // The comparison has to end at a path boundary: t/homely starts with the text of t/home but
    // does not lie below it. Pictures/../.. resolves to t, one level above the root.
    const Case cases[] = {
        {home.string(), true, "the root itself"},
        {(home / "Pictures").string(), true, "a folder inside"},
        {(home / "Pictures").string() + "/", true, "a trailing slash"},
        {(home / "Pictures" / "not-yet").string(), true, "a missing folder inside"},
        {(home / "out").string(), false, "a link that leads out"},
        {(home / "out" / "secret").string(), false, "below a link that leads out"},
        {(home / "Pictures" / ".." / "..").string(), false, "dot-dot out of the root"},
        {(t / "outside" / "back-in").string(), true, "a link from outside that leads in"},
        {(t / "homely").string(), false, "a name that only begins like the root"},
        {"/etc", false, "a system folder"},
        {"Pictures", false, "a relative path"},
        {"", false, "no path"},
    };
    for (const auto& c : cases) {
        auto r = check_browsable(c.dir, roots, never);
        EXPECT_EQ(r.has_value(), c.allowed) << c.why << ": " << c.dir;
        if (!r) {
            EXPECT_EQ(r.error().code, qm::ErrorCode::out_of_scope) << c.why;
            // The message repeats the path as the caller gave it, not its resolved form.
            EXPECT_EQ(r.error().message, "路径不在允许的范围内: " + c.dir) << c.why;
        }
    }
    // The asset scope's folders (the library's source folders) may be browsed too.
    const std::string source = (t / "outside" / "secret").string();
    // This folder lies outside the root, so only the callback can admit it. It compares the whole
    // text, so the path it receives must be spelled exactly like source.
    EXPECT_TRUE(check_browsable(source, roots, [&](const std::string& p) { return p == source; }).has_value());
}
