/*
 * Exercises the per-folder single-instance guard through real acquire calls within one process. A
 * non-null result means the caller became the instance for that folder; null means another holder
 * already has it. The holder's callback receives the later start's arguments, and destroying the
 * holder frees the name.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <atomic>
#include <future>
#include <thread>

#include "shell/single_instance.hpp"

namespace fs = std::filesystem;
using qm::shell::SingleInstance;

TEST(SingleInstance, NameDependsOnTheDataFolder) {
    const auto a = SingleInstance::socket_name("/tmp/qm-a/quillmere");
    const auto b = SingleInstance::socket_name("/tmp/qm-b/quillmere");
    EXPECT_NE(a, b);
    EXPECT_EQ(a, SingleInstance::socket_name("/tmp/qm-a/quillmere"));
    // The name contains the decimal user id, so it varies by user as well as by folder.
    EXPECT_NE(a.find(std::to_string(getuid())), std::string::npos);
}

TEST(SingleInstance, SecondStartForwardsItsArgumentsAndOtherFoldersNeverMeet) {
    const fs::path dir = fs::temp_directory_path() / ("qm_si_" + std::to_string(getpid()));
    std::promise<std::vector<std::string>> forwarded;
    auto got = forwarded.get_future();
    // The promise is declared before the holder, so it outlives the callback that captures it. It
    // accepts one value; a second forwarded start would make set_value throw.
    auto first = SingleInstance::acquire(dir / "a", {"quillmere"}, [&](std::vector<std::string> args, std::string) {
        forwarded.set_value(std::move(args));
    });
    ASSERT_NE(first, nullptr);

    auto other = SingleInstance::acquire(dir / "b", {"quillmere"}, nullptr);
    EXPECT_NE(other, nullptr) << "another data folder is another instance";

    auto second = SingleInstance::acquire(dir / "a", {"quillmere", "--autostart", "x y"}, nullptr);
    EXPECT_EQ(second, nullptr);
    ASSERT_EQ(got.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // "x y" must arrive as one element, so three arguments stay three despite the space.
    EXPECT_EQ(got.get(), (std::vector<std::string>{"quillmere", "--autostart", "x y"}));

    first.reset();
    auto again = SingleInstance::acquire(dir / "a", {"quillmere"}, nullptr);
    EXPECT_NE(again, nullptr) << "the name is free once the first instance is gone";
}

// Quit, then start again at once: the running instance is still in its exit (up to 3 s) when the
// second start arrives, and a start handed to it would be lost with it.
TEST(SingleInstance, AStartDuringTheRunningInstancesExitTakesItsPlace) {
    const fs::path dir = fs::temp_directory_path() / ("qm_si_exit_" + std::to_string(getpid()));
    std::atomic<bool> exiting{false};
    std::atomic<int> shown{0};
    // Both atomics are captured by reference and must outlive this holder. The last callback
    // reports whether it is exiting.
    auto first = SingleInstance::acquire(
        dir, {"quillmere"}, [&](std::vector<std::string>, std::string) { ++shown; }, [&] { return exiting.load(); });
    ASSERT_NE(first, nullptr);

    exiting = true;
    // Runs on its own thread because acquire waits here; a direct call would hold up the reset
    // below.
    auto second = std::async(std::launch::async, [&] { return SingleInstance::acquire(dir, {"quillmere"}, nullptr); });
    // The exit ends (the process goes, and the name with it) while the second start waits.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    first.reset();
    ASSERT_EQ(second.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    auto taken = second.get();
    EXPECT_NE(taken, nullptr) << "the second start became the instance";
    EXPECT_EQ(shown.load(), 0) << "the exiting instance brought nothing forward";

    // Needs taken still alive, since it now holds the name.
    auto third = SingleInstance::acquire(dir, {"quillmere"}, nullptr);
    EXPECT_EQ(third, nullptr) << "a later start meets the new instance";
}
