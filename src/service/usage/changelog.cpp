/*
 * Finds the release notes on disk and returns their text. The candidate folders come from the
 * running executable's own path, the first one holding the file wins, and the text is passed on
 * once it proves to be valid UTF-8. A failed folder lookup travels inside the Result argument, so
 * the reader can report it in its own words.
 */
#include "service/usage/changelog.hpp"


#include "platform/file_io.hpp"
#include "records/json_writer.hpp"

namespace qm::service {

namespace fs = std::filesystem;

Result<std::vector<fs::path>> resource_folders() {
    std::error_code ec;
    const auto exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return fail_text(ec.message());
    const auto dir = exe.parent_path();
    // For /opt/q/bin/app this gives /opt/q/bin/resources, then /opt/q/share/quillmere.
    return std::vector<fs::path>{dir / "resources", dir.parent_path() / "share" / "quillmere"};
}

Result<std::string> read_changelog(const Result<std::vector<fs::path>>& folders) {
    if (!folders) return fail("无法获取资源目录: {}", folders.error().message);
    if (folders->empty()) return fail_text("无法获取资源目录: no resource folder");
    // The first folder holding the file; a missing file is reported against the first folder.
    fs::path file = folders->front() / "CHANGELOG.md";
    for (const auto& dir : *folders) {
        std::error_code ec;
        if (fs::exists(dir / "CHANGELOG.md", ec)) {
            file = dir / "CHANGELOG.md";
            break;
        }
    }
    auto read = platform::read_file(file);
    if (!read) return fail("读取更新日志失败: {}", read.error().message);
    std::string text = std::move(*read);
    if (!json::is_valid_utf8(text)) return fail_text("读取更新日志失败: stream did not contain valid UTF-8");
    return text;
}

Result<std::string> read_changelog() { return read_changelog(resource_folders()); }

}  // namespace qm::service
