/*
 * Checks the text rules for folder paths and then the two places that rest on them: the exclusion
 * lists in the config file and the walk that collects photos. Paths are compared as keys with
 * forward slashes and no trailing slash, case kept, and a prefix counts only when it ends at a
 * whole component. The config tests write through the setters and read back with load_config and
 * excluded_subdirs_for, each in a temporary folder of its own. The walk test builds a real tree
 * with symbolic links and compares the sorted result.
 */
#include "core/path_rules.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "common/temp_dir.hpp"
#include "core/config.hpp"
#include "service/library/folders/photo_discovery.hpp"

namespace fs = std::filesystem;
using qm::core::normalize_path;

namespace {

// Binary mode keeps the bytes as they are on disk, which the comparison with an untouched config
// file needs. A file that cannot be opened reads as an empty string.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& p, std::size_t bytes) {
    fs::create_directories(p.parent_path());
    // The stream is a temporary, so it is closed, and the bytes are written out, before the
    // function returns.
    std::ofstream(p, std::ios::binary) << std::string(bytes, 'x');
}

}  // namespace

TEST(PathRules, NormalizePathUnifiesSeparatorsAndKeepsCase) {
    struct Case { const char* in; const char* out; const char* why; };
    const Case cases[] = {
        {"/home/u/Photos/", "/home/u/Photos", "trailing slash dropped"},
        {"/home/u/Photos//", "/home/u/Photos", "every trailing slash"},
        {"C:\\Photos\\", "C:/Photos", "backslashes become slashes, then trimmed"},
        {"C:\\", "C:", "a drive root"},
        {"/", "", "a lone slash"},
        {"\\", "", "a lone backslash"},
        {"", "", "empty stays empty"},
        {"/a//b/./c", "/a//b/./c", "inner doubled slashes and dots untouched"},
        {"/Photos", "/Photos", "case kept"},
        {"/photos", "/photos", "so /Photos and /photos are two keys"},
    };
    for (const auto& c : cases) EXPECT_EQ(normalize_path(c.in), c.out) << c.why;
    // The backslash has to become a slash before the trimming, otherwise the trailing separator
    // would stay in the key.
    EXPECT_EQ(qm::core::normalize_source_key("/Photos\\"), "/Photos");
}

TEST(PathRules, PlainAbsolutePathsNameEveryStep) {
    // The path is a std::string because a C string would end at the NUL. That row gives its
    // length, 12: seven bytes of /home/u, the NUL and four of /etc.
    struct Case { std::string path; bool plain; const char* why; };
    const Case cases[] = {
        {"/home/u/Photos", true, "an absolute folder"},
        {"/home/u/Photos/", true, "a trailing slash is the same folder"},
        {"/", true, "the root"},
        {"", false, "empty"},
        {"Photos", false, "relative"},
        {"./Photos", false, "relative with a dot"},
        {"/home/u/../etc", false, "a .. step"},
        {"/home/./u", false, "a . step"},
        {"/home//u", false, "an empty step"},
        {std::string("/home/u\0/etc", 12), false, "a NUL"},
    };
    for (const auto& c : cases) EXPECT_EQ(qm::core::is_plain_absolute(c.path), c.plain) << c.why;
}

TEST(PathRules, SystemFoldersAreFoundAnywhereInThePath) {
    // The Windows folder names match in any case, the Linux ones exactly, and a trash folder needs
    // digits only after the dash: .Trash-1000 counts, .Trash-10x does not. A match takes a whole
    // component, at any depth.
    struct Case { const char* path; bool system; const char* why; };
    const Case cases[] = {
        {"C:/$Recycle.Bin/S-1-5-21/a.jpg", true, "recycle bin, any case"},
        {"E:/System Volume Information/x", true, "system volume information"},
        {"E:\\System Volume Information\\x", true, "backslashes separate too"},
        {"/media/usb/lost+found/123.jpg", true, "fsck's folder"},
        {"/media/usb/.Trash-1000/files/a.jpg", true, "a volume's trash of user 1000"},
        {"/media/usb/.Trash-0", true, "the trash folder itself"},
        {"C:/photos/$recycle.bin.old/a.jpg", false, "a longer name"},
        {"C:/photos/system volume info/a.jpg", false, "a shorter name"},
        {"/media/usb/Lost+Found/a.jpg", false, "Linux names are exact"},
        {"/media/usb/.Trash-/a.jpg", false, "no user id"},
        {"/media/usb/.Trash-10x/a.jpg", false, "not a user id"},
        {"/media/usb/.trash-1000/a.jpg", false, "trash name is exact"},
        {"/home/u/Pictures/a.jpg", false, "an ordinary path"},
    };
    for (const auto& c : cases) EXPECT_EQ(qm::core::is_system_folder_path(c.path), c.system) << c.why;
}

TEST(PathRules, ExcludedTestMatchesEntriesAndWhatLiesBelowThem) {
    // An entry covers itself and whatever follows it after a slash. /p/Raw2 starts with the entry
    // /p/Raw, but the next character is 2, so it stays in.
    const std::set<std::string> excluded = {"/p/Raw", "/p/a b"};
    struct Case { const char* key; bool out; const char* why; };
    const Case cases[] = {
        {"/p/Raw", true, "the entry itself"},
        {"/p/Raw/2020/x.jpg", true, "below the entry"},
        {"/p/Raw2", false, "a sibling sharing the prefix"},
        {"/p/raw/x.jpg", false, "case-sensitive"},
        {"/p/a b/c", true, "spaces are plain bytes"},
        {"/p", false, "the parent"},
    };
    for (const auto& c : cases) EXPECT_EQ(qm::core::is_excluded(excluded, c.key), c.out) << c.why;
    // The empty string is the key of the root folder, since normalize_path turns "/" into "".
    // Followed by a slash it is the start of every absolute path.
    EXPECT_TRUE(qm::core::is_excluded({""}, "/any/path")) << "an excluded root holds every absolute path";
}

// Unlike is_excluded, which is given a set of keys, this takes a root as written, so both
// "/photos/" and "/" have to work as roots.
TEST(PathRules, WithinComparesWholeComponents) {
    struct Case { const char* path; const char* root; bool within; const char* why; };
    const Case cases[] = {
        {"/photos", "/photos", true, "the root itself"},
        {"/photos/2024/a.jpg", "/photos", true, "below the root"},
        {"/photos/a.jpg", "/photos/", true, "a trailing separator on the root"},
        {"/photos2/a.jpg", "/photos", false, "a sibling sharing the prefix"},
        {"/photo", "/photos", false, "shorter than the root"},
        {"/", "/photos", false, "the parent"},
        {"/etc/passwd", "/", true, "everything is within /"},
        {"/Photos/a.jpg", "/photos", false, "case-sensitive"},
    };
    for (const auto& c : cases) EXPECT_EQ(qm::core::path_within(c.path, c.root), c.within) << c.why;
}

TEST(PathRules, ExclusionListsLiveInConfigUnderTheFolderKey) {
    qm_test::TempDir dir("qm-excl");
    // The first two entries are one folder in key form, /p/Raw. The file therefore keeps three
    // entries while the set that is read back has two.
    const std::vector<std::string> entries = {"\\p\\Raw\\", "/p/Raw", "/p/x"};
    // The folder is passed with a trailing slash but has to be found under "/p" below: the map key
    // is normalized, the entries are not.
    ASSERT_TRUE(qm::core::set_dir_exclusions_in_config("/p/", entries, dir.path));
    auto config = qm::core::load_config(dir.path);
    ASSERT_TRUE(config) << config.error().message;
    ASSERT_EQ(config->excluded_subdirs.size(), 1u);
    EXPECT_EQ(config->excluded_subdirs.at("/p"), entries) << "stored unchanged, repeats included";

    const std::set<std::string> expected = {"/p/Raw", "/p/x"};
    EXPECT_EQ(qm::core::excluded_subdirs_for("/p", dir.path), expected) << "entries in key form, repeats collapsed";
    EXPECT_EQ(qm::core::excluded_subdirs_for("\\p\\", dir.path), expected) << "any separator form of the folder";
    EXPECT_TRUE(qm::core::excluded_subdirs_for("/P", dir.path).empty()) << "another folder by case";

    // A key stored in another form by an earlier version is replaced, not duplicated.
    ASSERT_TRUE(qm::core::edit_config([](qm::AppConfig& c) {
        // Writes the key "/q/" straight into the map, past the normalizing in
        // set_dir_exclusions_in_config, to get a stored key that is not in key form.
        c.excluded_subdirs["/q/"] = {"/q/old"};
        return true;
    }, dir.path));
    ASSERT_TRUE(qm::core::set_dir_exclusions_in_config("/q", std::vector<std::string>{"/q/new"}, dir.path));
    config = qm::core::load_config(dir.path);
    EXPECT_FALSE(config->excluded_subdirs.contains("/q/"));
    EXPECT_EQ(config->excluded_subdirs.at("/q"), std::vector<std::string>{"/q/new"});

    ASSERT_TRUE(qm::core::set_dir_exclusions_in_config("/p", {}, dir.path));
    EXPECT_FALSE(qm::core::load_config(dir.path)->excluded_subdirs.contains("/p")) << "an empty list removes the key";
    // The list was stored under "/q", so removal must bring its argument into key form too. With
    // "/p" already gone, the map ends up empty.
    ASSERT_TRUE(qm::core::remove_dir_exclusions("/q/", dir.path));
    EXPECT_TRUE(qm::core::load_config(dir.path)->excluded_subdirs.empty());
    ASSERT_TRUE(qm::core::remove_dir_exclusions("/never", dir.path)) << "nothing to remove is no error";
}

TEST(PathRules, UnreadableConfigExcludesNothingAndIsNeverOverwritten) {
    qm_test::TempDir dir("qm-excl");
    const fs::path file = qm::core::config_path(dir.path);
    // The text breaks off after a comma, so it does not parse, although the entry for /p can still
    // be made out by eye.
    std::ofstream(file) << R"({"excluded_subdirs": {"/p": ["/p/x"]}, )";
    EXPECT_TRUE(qm::core::excluded_subdirs_for("/p", dir.path).empty());
    // Saving has to fail here: writing a fresh config would replace whatever else the user's file
    // holds.
    EXPECT_FALSE(qm::core::set_dir_exclusions_in_config("/p", std::vector<std::string>{"/p/y"}, dir.path));
    EXPECT_FALSE(qm::core::remove_dir_exclusions("/p", dir.path));
    EXPECT_EQ(read_file(file), R"({"excluded_subdirs": {"/p": ["/p/x"]}, )") << "the user's file is kept";
}

// The walk skips the folders of volumes and follows links; a link that leads back into the
// route it is on ends there, a link to the folder above the source folder is walked down to
// that point.
TEST(PathRules, WalkSkipsVolumeFoldersAndEndsLinkLoops) {
    qm_test::TempDir base("qm-walk");
    const fs::path root = base.path / "lib";
    // The files hold nothing but this many x bytes, so the walk goes by name and size, and a file
    // of exactly the minimum size is accepted.
    const std::size_t photo = qm::service::kMinPhotoBytes;
    write_file(base.path / "outside.jpg", photo);
    write_file(root / "a.jpg", photo);
    write_file(root / "sub" / "d.jpg", photo);
    write_file(root / "lost+found" / "b.jpg", photo);
    write_file(root / ".Trash-1000" / "files" / "c.jpg", photo);
    // Without a numeric user id this is an ordinary folder, so f.jpg is expected in the result.
    write_file(root / ".Trash-abc" / "f.jpg", photo);
    write_file(root / "Raw" / "r.jpg", photo);
    write_file(base.path / "elsewhere" / "e.jpg", photo);
    // Through this link the walk finds outside.jpg and elsewhere, then meets lib again, which is
    // already on its route, and stops there.
    fs::create_directory_symlink(base.path, root / "sub" / "to_base");      // above the source folder
    fs::create_directory_symlink(root, root / "sub" / "to_root");          // the source folder itself
    // The target is resolved from the folder that holds the link, so ".." in sub means lib.
    fs::create_directory_symlink("..", root / "sub" / "up");                // relative, to its parent
    // The same e.jpg is also reached through to_base and is expected under both paths. Only
    // folders on the current route end a walk, not folders seen earlier on another one.
    fs::create_directory_symlink(base.path / "elsewhere", root / "away");  // a plain link: followed

    // Both the folder and its entry carry a trailing separator, so Raw is skipped only if the walk
    // compares them in key form.
    const qm::core::ExclusionMap excluded = {{root.string() + "/", {(root / "Raw").string() + "\\"}}};
    auto found = qm::service::collect_photo_paths({root.string()}, excluded);
    for (auto& p : found) p = p.substr(root.string().size() + 1);  // fs::relative would resolve the links
    // Directory iteration has no fixed order, so the paths are sorted before they are compared
    // with the list.
    std::sort(found.begin(), found.end());
    const std::vector<std::string> expected = {".Trash-abc/f.jpg", "a.jpg",     "away/e.jpg",
                                               "sub/d.jpg",        "sub/to_base/elsewhere/e.jpg",
                                               "sub/to_base/outside.jpg"};
    EXPECT_EQ(found, expected);
}
