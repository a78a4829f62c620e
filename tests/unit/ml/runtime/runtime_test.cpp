// The runtime library checks made before dlopen, with the texts the user sees.
#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "unit/ml/clip_test_env.hpp"
#include "ml/runtime/ort_runtime.hpp"

namespace {

using qm::ml::check_ort_library;

TEST(RuntimeLibrary, ChecksBeforeTheLoad) {
    const auto dir = qm::ml::testing::scratch_dir("runtime");
    std::ofstream(dir / "meta.so") << "fileFormatVersion: 2\nguid: 0\n";  // a package's .meta file
    // These are the first three of the four ELF magic bytes. The literal is split because a hex
    // escape takes in each hex digit that follows, and "E" is one.
    std::ofstream(dir / "short.so") << "\x7f" "EL";
    const struct {
        std::filesystem::path path;
        const char* prefix;
        const char* why;
    } cases[] = {
        {dir / "missing.so", "onnxruntime.dll 或其依赖未找到（错误 126）", "no such file"},
        {dir / "meta.so", "onnxruntime.dll 不是有效的 Windows 可加载映像（错误 193", "a text file"},
        {dir / "short.so", "onnxruntime.dll 不是有效的 Windows 可加载映像（错误 193", "a truncated header"},
        {dir, "onnxruntime.dll 不是有效的 Windows 可加载映像（错误 193", "a folder"},
    };
    for (const auto& c : cases) {
        auto r = check_ort_library(c.path);
        ASSERT_FALSE(r) << c.why;
        // rfind with position 0 is a test for "starts with"; the end of the message is checked
        // separately on the next line.
        EXPECT_EQ(r.error().message.rfind(c.prefix, 0), 0u) << c.why << ": " << r.error().message;
        EXPECT_TRUE(r.error().message.ends_with(c.path.string())) << "the path comes last: " << r.error().message;
    }
    // The variable must name a loadable runtime library; without it the test fails instead of
    // being skipped.
    const char* real = std::getenv("ORT_DYLIB_PATH");
    ASSERT_NE(real, nullptr);
    EXPECT_TRUE(check_ort_library(real)) << real;
}

// The library path is the variable's value as given, and the library folder is its parent.
TEST(RuntimeLibrary, LibraryFolderFollowsTheVariable) {
    const char* real = std::getenv("ORT_DYLIB_PATH");
    ASSERT_NE(real, nullptr);
    EXPECT_EQ(qm::ml::ort_dylib_dir(), std::filesystem::path(real).parent_path());
    EXPECT_EQ(qm::ml::ort_library_path(), std::filesystem::path(real));
}

}  // namespace
