#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "common/config_temp_dir.hpp"
#include "platform/file_io.hpp"

namespace fs = std::filesystem;
using namespace qm::platform;

// Any valid file name takes new content atomically, and no temp file stays beside it.
TEST(FileIo, WritesAtomicallyUpToTheFileNameLimit) {
    TempDir dir;
    struct Case {
        std::size_t name_bytes;
        const char* why;
    } cases[] = {
        {1, "a one-letter name"},
        {243, "the longest name whose temp name holds it"},
        {244, "a temp name grown from it would pass the limit"},
        {255, "the longest name there is"},
    };
    for (const auto& c : cases) {
        const fs::path target = dir / std::string(c.name_bytes, 'n');
        for (std::string content : {"first", "second"}) {
            auto written = write_file_atomic(target, content);
            ASSERT_TRUE(written) << c.why << ": " << written.error().message;
            EXPECT_EQ(read_text(target), content) << c.why;
        }
        std::size_t entries = 0;
        for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path)) ++entries;
        EXPECT_EQ(entries, 1u) << c.why << ": a temp file was left";
        fs::remove(target);
    }
}

// Only a regular file is read: a FIFO without a writer would block the reader forever.
TEST(FileIo, ReadsRegularFilesAlone) {
    TempDir dir;
    write_text(dir / "plain.json", "{}");
    ASSERT_EQ(::mkfifo((dir / "fifo.json").c_str(), 0600), 0);
    fs::create_directory(dir / "folder.json");
    EXPECT_EQ(read_file(dir / "plain.json").value_or("?"), "{}");
    for (const char* name : {"fifo.json", "folder.json", "missing.json"}) {
        auto read = read_file(dir / name);
        ASSERT_FALSE(read) << name;
        EXPECT_NE(read.error().message.find(name), std::string::npos) << read.error().message;
    }
}
