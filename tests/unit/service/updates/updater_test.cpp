/*
 * Covers the refusals and failures of the update check and download, and the file replacement that
 * installs a package. The tests build UpdaterDeps by hand, with callbacks in place of the real
 * task state and package lookup. The expected messages fix an order of checks: running tasks
 * first, then the feed, then the key. The feed addresses use port 1 on the loopback address, so a
 * call that does go on to the request fails on this machine and contacts no outside server.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "common/temp_dir.hpp"
#include "records/json_codec.hpp"
#include "service/updates/updater.hpp"

namespace fs = std::filesystem;
using namespace qm;
using namespace qm::service;

namespace {

// Both lambdas capture copies, so the result does not depend on the arguments staying alive. The
// version 0.1.0 is repeated in the expected JSON texts. The default package path is there so that
// tests about other refusals are not stopped by the lack of a single-file package.
UpdaterDeps updater_deps(std::string feed, std::string key, bool busy = false,
                         std::optional<fs::path> package = fs::path("/opt/quillmere.AppImage")) {
    return {{std::move(feed), std::move(key), ""}, "0.1.0", [busy] { return busy; },
            [package] { return package; }};
}

// A file that cannot be opened reads as an empty string, so compare the result with non-empty
// text.
std::string read_package(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

TEST(Updater, RefusalsBeforeAnyRequest) {
    // Collects the progress reports of the two download calls; it must still be empty at the end,
    // since a refusal reports no progress.
    std::vector<UpdateProgress> sent;
    const auto send = [&](const UpdateProgress& p) { sent.push_back(p); };
    // Busy: nothing else is looked at, not even the configuration.
    EXPECT_EQ(download_and_install_update(updater_deps("", "", true), send).error().message,
              "索引或缩略图任务正在进行中，请等待完成或停止任务后再更新");
    EXPECT_EQ(download_and_install_update(updater_deps("", ""), send).error().message,
              "更新组件初始化失败: no update feed is configured in this build");
    // A build without a feed answers the check: it cannot update, and says why.
    auto none = check_for_updates(updater_deps("", ""));
    ASSERT_TRUE(none) << none.error().message;
    EXPECT_EQ(json::to_text(*none),
              R"({"available":false,"current_version":"0.1.0","version":null,"date":null,"body":null,)"
              R"("can_update":false,"reason":"此版本未配置更新源，不会检查或安装更新"})");
    // The address is well formed but the key is empty, and the answer names the key instead of a
    // failed connection: the key is looked at before the feed is asked.
    EXPECT_EQ(check_for_updates(updater_deps("https://127.0.0.1:1/downloads/latest.json", "")).error().message,
              "更新组件初始化失败: no update signing key is configured in this build");
    EXPECT_EQ(check_for_updates(updater_deps("https://127.0.0.1:1/downloads/latest.json", "RWQnot-a-key")).error().message,
              "更新组件初始化失败: the public key is not a minisign key");
    // A plain-http feed, even on the loopback address, is never asked.
    auto http = check_for_updates(updater_deps("http://127.0.0.1:1/downloads/latest.json",
                                       "RWQKHrtB/3/WQJec3QFgMJN2wHtMajk8i+T8L/ZZ+XPR0I8kppNzxDir"));
    ASSERT_FALSE(http);
    EXPECT_TRUE(http.error().message.starts_with("检查更新失败: only https addresses are accepted")) << http.error().message;
    EXPECT_TRUE(sent.empty());
}

// Without a single-file package nothing can install an update: the check says so (and why)
// instead of promising one, whatever the feed would answer.
TEST(Updater, WithoutASingleFilePackageTheCheckCannotUpdate) {
    const std::string key = "RWQKHrtB/3/WQJec3QFgMJN2wHtMajk8i+T8L/ZZ+XPR0I8kppNzxDir";
    struct Case { std::string feed; std::optional<fs::path> package; std::string want; };
    // The first row stops at the missing package. The second has one, so the check goes on to the
    // feed and fails there. The third lacks both, and the feed's reason wins, which fixes the
    // order of the two checks.
    const Case cases[] = {
        {"https://127.0.0.1:1/downloads/latest.json", std::nullopt,
         R"({"available":false,"current_version":"0.1.0","version":null,"date":null,"body":null,"can_update":false,"reason":")" +
             std::string(kNoSingleFilePackageReason) + "\"}"},
        {"https://127.0.0.1:1/downloads/latest.json", fs::path("/opt/quillmere.AppImage"), "error: 检查更新失败: "},
        {"", std::nullopt, std::string("{\"available\":false,\"current_version\":\"0.1.0\",\"version\":null,\"date\":null,") +
             "\"body\":null,\"can_update\":false,\"reason\":\"" + std::string(kNoUpdateFeedReason) + "\"}"},
    };
    for (const auto& c : cases) {
        auto r = check_for_updates(updater_deps(c.feed, key, false, c.package));
        const std::string got = r ? json::to_text(*r) : "error: " + r.error().message;
        // Only the length of want is compared, because the tail of a connection error depends on
        // the system.
        EXPECT_EQ(got.substr(0, c.want.size()), c.want) << c.feed << " " << c.package.value_or("none").string();
    }
}

TEST(Updater, ReplacesOnlyAFileTheUserOwnsAndCanWrite) {
    qm_test::TempDir dir("qm-updater");
    const auto target = dir.path / "Quillmere.AppImage";
    // The temporary stream is destroyed at the end of the statement, so the file is flushed and
    // closed before its mode is set and it is replaced.
    std::ofstream(target) << "old";
    ::chmod(target.c_str(), 0644);
    ASSERT_TRUE(replace_single_file_package(target, "new package"));
    EXPECT_EQ(read_package(target), "new package");
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    // The file had mode 0644 and must come out as 0755, since a package without the execute bit
    // could not be started. The mask drops the file type bits and keeps the special permission
    // bits in the comparison.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    // One entry means that no temporary file stays beside the target. This count has to come
    // before the folder and the link are added.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 1);

    fs::create_directories(dir.path / "folder");
    fs::create_symlink(target, dir.path / "link");
    // The link points to a file that could be replaced by its own name, so its refusal shows that
    // links are not followed. The last check of this test confirms that nothing was written
    // through it.
    for (const auto& p : {dir.path / "folder", dir.path / "link", dir.path / "missing"}) {
        auto r = replace_single_file_package(p, "x");
        ASSERT_FALSE(r) << p;
        EXPECT_TRUE(r.error().message.starts_with("cannot update this installation")) << r.error().message;
    }
    EXPECT_EQ(read_package(target), "new package");
}
