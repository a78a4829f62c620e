// A throw-away folder standing in for "/" (fake /proc and /sys trees) or a data folder.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace qm::test {

class FakeRoot {
public:
    FakeRoot() {
        std::string pattern = (std::filesystem::temp_directory_path() / "qm-governor-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
        root_ = pattern;
    }
    ~FakeRoot() {
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    FakeRoot(const FakeRoot&) = delete;
    FakeRoot& operator=(const FakeRoot&) = delete;

    const std::filesystem::path& path() const { return root_; }

    // Writes `text` at the kernel path below the root ("/proc/meminfo"), making folders.
    void write(std::string_view kernel_path, std::string_view text) const {
        const auto file = at(kernel_path);
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
    }
    void mkdir(std::string_view kernel_path) const { std::filesystem::create_directories(at(kernel_path)); }
    // A relative link, so it resolves inside the fake tree.
    void link(std::string_view kernel_path, std::string_view target) const {
        const auto file = at(kernel_path);
        std::filesystem::create_directories(file.parent_path());
        std::filesystem::create_symlink(target, file);
    }
    void remove(std::string_view kernel_path) const {
        std::error_code ec;
        std::filesystem::remove_all(at(kernel_path), ec);
    }
    std::filesystem::path at(std::string_view kernel_path) const {
        while (!kernel_path.empty() && kernel_path.front() == '/') kernel_path.remove_prefix(1);
        return root_ / std::filesystem::path(kernel_path);
    }

private:
    std::filesystem::path root_;
};

}  // namespace qm::test
