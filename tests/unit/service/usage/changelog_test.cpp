/*
 * Checks that the changelog is taken from the first folder holding CHANGELOG.md, unchanged and
 * read anew on each call, and that failures carry a message for the user. read_changelog is called
 * in three ways: with a list of folders, with the result of a folder lookup that may have failed,
 * and with nothing, which uses the build's own folders.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "common/temp_dir.hpp"
#include "service/usage/changelog.hpp"

namespace fs = std::filesystem;
using qm::service::read_changelog;

namespace {

// The stream is a temporary, so the text is flushed and closed before the caller reads it back.
void write_changelog(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

}  // namespace

TEST(Changelog, ReadsTheFirstFolderHoldingTheFileEveryCall) {
    qm_test::TempDir dir("qm-changelog");
    const std::vector<fs::path> folders{dir.path / "resources", dir.path / "share"};
    write_changelog(dir.path / "share" / "CHANGELOG.md", "## [1.0.0]\n");
    EXPECT_EQ(*read_changelog(folders), "## [1.0.0]\n");
    // This folder comes first in the list, so from now on its file hides the one in share, even
    // while it is empty.
    write_changelog(dir.path / "resources" / "CHANGELOG.md", "");
    EXPECT_EQ(*read_changelog(folders), "");  // empty is a text, not an error
    write_changelog(dir.path / "resources" / "CHANGELOG.md", "## [2.0.0] - 2026-01-01\r\n- <b>x</b>");
    EXPECT_EQ(*read_changelog(folders), "## [2.0.0] - 2026-01-01\r\n- <b>x</b>");  // no cache, no trimming
}

TEST(Changelog, Errors) {
    qm_test::TempDir dir("qm-changelog");
    auto missing = read_changelog(std::vector<fs::path>{dir.path});
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().message.starts_with("读取更新日志失败: ")) << missing.error().message;
    // The bytes 0xFF and 0xFE never occur in UTF-8, so the file is refused as a whole.
    write_changelog(dir.path / "CHANGELOG.md", "ok \xff\xfe broken");
    auto bad = read_changelog(std::vector<fs::path>{dir.path});
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().message.starts_with("读取更新日志失败: ")) << bad.error().message;
    // A directory bearing the file's name does not count as a changelog.
    fs::create_directories(dir.path / "d" / "CHANGELOG.md");
    EXPECT_FALSE(read_changelog(std::vector<fs::path>{dir.path / "d"}));
    auto no_folder = read_changelog(qm::Result<std::vector<fs::path>>(std::unexpected(qm::Error{"gone"})));
    EXPECT_EQ(no_folder.error().message, "无法获取资源目录: gone");
}

TEST(Changelog, TheShippedFileIsInTheBuildsResourceFolder) {
    // Depends on the build having put the changelog into its resource folder.
    auto text = read_changelog();
    ASSERT_TRUE(text) << text.error().message;
    EXPECT_NE(text->find("## ["), std::string::npos);
}
