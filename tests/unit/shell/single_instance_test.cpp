#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>

#include "shell/single_instance.hpp"

namespace fs = std::filesystem;
using qm::shell::SingleInstance;

TEST(SingleInstance, NameDependsOnTheDataFolder) {
    const auto a = SingleInstance::socket_name("/tmp/qm-a/quillmere");
    const auto b = SingleInstance::socket_name("/tmp/qm-b/quillmere");
    EXPECT_NE(a, b);
    EXPECT_EQ(a, SingleInstance::socket_name("/tmp/qm-a/quillmere"));
    EXPECT_NE(a.find(std::to_string(getuid())), std::string::npos);
}

TEST(SingleInstance, SecondStartForwardsItsArgumentsAndOtherFoldersNeverMeet) {
    const fs::path dir = fs::temp_directory_path() / ("qm_si_" + std::to_string(getpid()));
    std::promise<std::vector<std::string>> forwarded;
    auto got = forwarded.get_future();
    auto first = SingleInstance::acquire(dir / "a", {"quillmere"}, [&](std::vector<std::string> args, std::string) {
        forwarded.set_value(std::move(args));
    });
    ASSERT_NE(first, nullptr);

    auto other = SingleInstance::acquire(dir / "b", {"quillmere"}, nullptr);
    EXPECT_NE(other, nullptr) << "another data folder is another instance";

    auto second = SingleInstance::acquire(dir / "a", {"quillmere", "--autostart", "x y"}, nullptr);
    EXPECT_EQ(second, nullptr);
    ASSERT_EQ(got.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(got.get(), (std::vector<std::string>{"quillmere", "--autostart", "x y"}));

    first.reset();
    auto again = SingleInstance::acquire(dir / "a", {"quillmere"}, nullptr);
    EXPECT_NE(again, nullptr) << "the name is free once the first instance is gone";
}
