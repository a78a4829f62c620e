// backup_files: writing the web UI's backup document to disk, exactly the bytes given. Both
// writes go to a temp name beside the target and are renamed over it only when complete, so a
// failure leaves the previous file. Which paths may be written is the caller's check. A folder
// that holds a backup named as write_backup_to_dir names them is a backup folder.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace qm::service {

// "quillmere-backup-%Y%m%d-%H%M%S.json" in local time: two backups of one second share a name.
std::string backup_file_name(std::chrono::system_clock::time_point when);

// The file name written (without the folder).
Result<std::string> write_backup_to_dir(const std::filesystem::path& dir, std::string_view content,
                                        std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
Result<void> write_backup_to_file(const std::filesystem::path& path, std::string_view content);

// True when `dir` is a folder holding at least one regular file named like backup_file_name's.
bool holds_backup_files(const std::filesystem::path& dir);

}  // namespace qm::service
