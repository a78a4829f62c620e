#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "app/app_exit.hpp"

namespace {

namespace fs = std::filesystem;

// The relaunch helper execs after this process has gone, where nobody learns of a failure: a
// program that cannot run must fail the restart command while the application still runs.
TEST(Restart, AProgramThatCannotRunFailsTheRestartAndStartsNothing) {
    const fs::path dir = fs::temp_directory_path() / ("qm_relaunch_" + std::to_string(getpid()));
    fs::create_directories(dir);
    const fs::path plain = dir / "quillmere";
    std::ofstream(plain) << "not a program\n";
    ::chmod(plain.c_str(), 0644);
    struct Case {
        std::string exe;
        const char* why;
    };
    const Case cases[] = {
        {(dir / "gone" / "quillmere").string(), "no file at the path (an AppImage's mount after it ended)"},
        {(dir / "quillmere (deleted)").string(), "the running image's replaced name"},
        {plain.string(), "a file without execute permission"},
    };
    for (const auto& c : cases) {
        const auto r = qm::app::spawn_relaunch(c.exe, {c.exe, "--serve"});
        ASSERT_FALSE(r) << c.why;
        EXPECT_TRUE(r.error().message.starts_with("启动重启进程失败: ")) << c.why << ": " << r.error().message;
    }
    fs::remove_all(dir);
}

}  // namespace
