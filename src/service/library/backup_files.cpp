/*
 * Writes backup documents through an atomic file write and recognises folders that already hold
 * some. A caller either gives a folder, where the name is made from the local time and returned,
 * or a full path, whose name is used unchecked. The folder search accepts the same name pattern
 * that the naming function produces, so the two must change together.
 */
#include "service/library/backup_files.hpp"

#include <system_error>

#include <fmt/format.h>

#include "platform/file_io.hpp"
#include "platform/local_time.hpp"

namespace qm::service {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPrefix = "quillmere-backup-";
constexpr std::string_view kSuffix = ".json";

// "quillmere-backup-" + 8 digits + "-" + 6 digits + ".json", as backup_file_name writes it.
bool is_backup_file_name(std::string_view name) {
    if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix)) return false;
    // The prefix ends in "-" and the suffix starts with ".", so they cannot overlap and the
    // subtraction cannot go below zero: a 37-character name leaves 37 - 17 - 5 = 15, as in
    // "20240305-140709". Only digits are checked, not whether they form a real date.
    const auto stamp = name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
    if (stamp.size() != 15 || stamp[8] != '-') return false;
    for (std::size_t i = 0; i < stamp.size(); ++i)
        if (i != 8 && (stamp[i] < '0' || stamp[i] > '9')) return false;
    return true;
}

}  // namespace

std::string backup_file_name(std::chrono::system_clock::time_point when) {
    const auto t = platform::to_local(when);
    return fmt::format("quillmere-backup-{:04}{:02}{:02}-{:02}{:02}{:02}.json", t.year, t.month, t.day, t.hour,
                       t.minute, t.second);
}

Result<std::string> write_backup_to_dir(const fs::path& dir, std::string_view content,
                                        std::chrono::system_clock::time_point now) {
    std::error_code ec;
    const auto st = fs::status(dir, ec);
    // A status that cannot be read, for instance for lack of permission, is also answered as
    // not_found.
    if (ec || !fs::exists(st)) return fail(ErrorCode::not_found, "目录不存在: {}", dir.string());
    if (!fs::is_directory(st)) return fail(ErrorCode::invalid_argument, "路径不是目录: {}", dir.string());
    std::string name = backup_file_name(now);
    if (auto written = platform::write_file_atomic(dir / name, content); !written)
        return fail("写入失败: {}", written.error().message);
    return name;
}

Result<void> write_backup_to_file(const fs::path& path, std::string_view content) {
    const fs::path folder = path.parent_path();
    std::error_code ec;
    // A bare file name has an empty parent and is written relative to the current folder, so it
    // skips this check.
    if (!folder.empty() && !fs::exists(folder, ec)) return fail(ErrorCode::not_found, "目录不存在: {}", folder.string());
    if (auto written = platform::write_file_atomic(path, content); !written)
        return fail("写入失败: {}", written.error().message);
    return {};
}

bool holds_backup_files(const fs::path& dir) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return false;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return false;
        // The name is tested first, so the file type is asked only for matching names; a folder
        // with such a name does not count.
        if (is_backup_file_name(it->path().filename().string()) && it->is_regular_file(ec)) return true;
    }
    return false;
}

}  // namespace qm::service
