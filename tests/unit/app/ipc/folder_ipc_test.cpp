// The folder browser's commands through the dispatcher: get_subdirs answers only inside the
// asset scope or the browser's roots, and get_folder_roots starts at the home folder.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "app/ipc/folder_ipc.hpp"
#include "app/ipc/ipc_dispatcher.hpp"
#include "service/library/scope/asset_scope.hpp"
#include "common/temp_dir.hpp"
#include "records/json_writer.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Both executors run the job on the calling thread, so a command's work is done by the time call()
// returns and no test here has to wait.
struct FolderCommands {
    qm::app::Dispatcher dispatcher{nullptr, qm::app::Executors{[](qm::app::Job job) { job(); },
                                                               [](qm::app::Job job) { job(); }}};
    FolderCommands() { qm::app::register_folder_commands(dispatcher); }
};

// Both paths are resolved through symlinks before they are compared. With a home of /home/u,
// /home/u/tmp/x gives tmp/x and counts as inside, while /tmp/x gives ../../tmp/x and does not; the
// home folder itself gives "." and counts. An unset, relative or unresolvable HOME gives false.
// The path p must exist, as its canonical() call throws otherwise.
bool under_home(const fs::path& p) {
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] != '/') return false;
    std::error_code ec;
    const auto real_home = fs::canonical(home, ec);
    if (ec) return false;
    const auto rel = fs::canonical(p).lexically_relative(real_home);
    return !rel.empty() && *rel.begin() != "..";
}

}  // namespace

TEST(FolderIpc, SubdirsOnlyInsideTheScopeOrTheRoots) {
    qm_test::TempDir t("qm-folder-ipc");
    fs::create_directories(t / "lib" / "2024");
    std::ofstream(t / "lib" / "2024" / "a.jpg") << "x";
    FolderCommands c;
    const std::string dir = (t / "lib").string();
    // The home folder is one of the browser's roots, so a temp folder below it would be listed
    // without any scope entry. The refusal can be tested only elsewhere, and only before add_root.
    if (!under_home(t.path)) {
        auto refused = c.dispatcher.call("get_subdirs", json{{"dir", dir}});
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message, "路径不在允许的范围内: " + dir);
    }
    qm::service::asset_scope().add_root(t / "lib");
    auto listed = c.dispatcher.call("get_subdirs", json{{"dir", dir}});
    ASSERT_TRUE(listed) << listed.error().message;
    // The photo is a single byte, so has_images does not depend on a decodable picture or on the
    // indexer's minimum size.
    EXPECT_EQ(listed->str(), R"([{"name":"2024","path":")" + dir + R"(/2024","has_images":true}])") << "the record's key order";
    const auto entries = listed->value();
    ASSERT_TRUE(entries.is_array());
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0]["name"], "2024");
    EXPECT_EQ(entries[0]["path"], dir + "/2024");
    EXPECT_EQ(entries[0]["has_images"], true);

    auto no_arg = c.dispatcher.call("get_subdirs", json::object());
    ASSERT_FALSE(no_arg);
    EXPECT_NE(no_arg.error().message.find("invalid args `dir` for command `get_subdirs`"), std::string::npos)
        << no_arg.error().message;
}

TEST(FolderIpc, RootsStartAtTheHomeFolder) {
    FolderCommands c;
    auto answer = c.dispatcher.call("get_folder_roots");
    ASSERT_TRUE(answer) << answer.error().message;
    const auto roots = answer->value();
    ASSERT_TRUE(roots.is_array());
    const char* home = std::getenv("HOME");
    // A build machine may have no usable HOME, so the home checks are conditional. Mounts differ
    // between machines, so for the other roots only the kind is checked below.
    if (home != nullptr && home[0] == '/' && fs::is_directory(home)) {
        ASSERT_FALSE(roots.empty());
        EXPECT_EQ(roots[0]["kind"], "home");
        EXPECT_EQ(roots[0]["path"], home);
        // The home folder itself may be browsed.
        EXPECT_TRUE(c.dispatcher.call("get_subdirs", json{{"dir", home}}));
    }
    for (const auto& r : roots) EXPECT_TRUE(r["kind"] == "home" || r["kind"] == "mount") << qm::json::dump(r);
}
