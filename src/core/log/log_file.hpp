// log_file: the day's log file "quillmere.YYYY-MM-DD.log" (UTC date) in a folder, begun anew
// at the first line of each UTC day; when a file is begun, only the newest seven of that name
// pattern are kept. Files are the owner's alone (0600: they hold photo paths). Not
// synchronised: the owning sink serialises append().
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace qm::log {

namespace fs = std::filesystem;
using SystemClock = std::function<std::chrono::system_clock::time_point()>;

inline constexpr std::size_t kKeptLogFiles = 7;

// "quillmere.2025-03-01.log" for the UTC day holding `when`.
std::string log_file_name(std::chrono::system_clock::time_point when);

// Deletes the oldest "quillmere.YYYY-MM-DD.log" files beyond `keep`, never `current`.
void prune_log_files(const fs::path& folder, const fs::path& current, std::size_t keep);

class DailyLogFile {
public:
    // Opens (appends to) the file of the clock's current day and prunes old files.
    static Result<std::unique_ptr<DailyLogFile>> open(fs::path folder, SystemClock clock = {},
                                                      std::size_t keep = kKeptLogFiles);
    ~DailyLogFile();
    DailyLogFile(const DailyLogFile&) = delete;
    DailyLogFile& operator=(const DailyLogFile&) = delete;

    // Writes one finished line; a line of a later day than the open file's begins that day's file.
    void append(std::string_view line, std::chrono::system_clock::time_point when);

    // The descriptor keeps its number across days, so the fatal-signal path may hold it.
    int fd() const { return fd_; }
    const fs::path& current_path() const { return path_; }

private:
    DailyLogFile(fs::path folder, std::size_t keep) : folder_(std::move(folder)), keep_(keep) {}
    Result<void> begin_day(std::chrono::system_clock::time_point when);

    fs::path folder_;
    std::size_t keep_;
    fs::path path_;
    std::chrono::sys_days day_{};
    int fd_ = -1;
};

}  // namespace qm::log
