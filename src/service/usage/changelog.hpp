// changelog: the release notes shipped as CHANGELOG.md in the resource folder, read whole on
// every call (no cache, so a replaced file shows at once). The resource folder is resources/
// beside the executable, else share/quillmere beside its bin folder (an installed tree).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "platform/error.hpp"

namespace qm::service {

// The candidate folders in the order they are tried; an error when the executable is unknown.
Result<std::vector<std::filesystem::path>> resource_folders();
// "无法获取资源目录: {}" / "读取更新日志失败: {}" (missing, unreadable, not UTF-8).
Result<std::string> read_changelog(const Result<std::vector<std::filesystem::path>>& folders);
Result<std::string> read_changelog();

}  // namespace qm::service
