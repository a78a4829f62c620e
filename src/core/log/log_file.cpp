#include "core/log/log_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include <fmt/chrono.h>

namespace qm::log {
namespace {

using std::chrono::system_clock;

std::chrono::sys_days day_of(system_clock::time_point t) { return std::chrono::floor<std::chrono::days>(t); }

bool is_log_file_name(std::string_view n) {
    // quillmere.YYYY-MM-DD.log
    constexpr std::string_view prefix = "quillmere.", suffix = ".log";
    if (n.size() != prefix.size() + 10 + suffix.size() || !n.starts_with(prefix) || !n.ends_with(suffix)) return false;
    const std::string_view date = n.substr(prefix.size(), 10);
    for (std::size_t i = 0; i < date.size(); ++i) {
        const bool dash = i == 4 || i == 7;
        if (dash ? date[i] != '-' : (date[i] < '0' || date[i] > '9')) return false;
    }
    return true;
}

void write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // a full disk must not stop the program; the error stream still has the line
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace

std::string log_file_name(system_clock::time_point when) {
    const std::chrono::year_month_day ymd{day_of(when)};
    return fmt::format("quillmere.{:04}-{:02}-{:02}.log", static_cast<int>(ymd.year()),
                       static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
}

void prune_log_files(const fs::path& folder, const fs::path& current, std::size_t keep) {
    std::error_code ec;
    std::vector<std::string> names;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (is_log_file_name(name) && it->path().filename() != current.filename()) names.push_back(std::move(name));
    }
    if (keep == 0) keep = 1;
    // The current file counts as one of the kept; the dated names sort oldest first.
    std::sort(names.begin(), names.end());
    const std::size_t others = keep - 1;
    if (names.size() <= others) return;
    for (std::size_t i = 0; i < names.size() - others; ++i) fs::remove(folder / names[i], ec);
}

Result<std::unique_ptr<DailyLogFile>> DailyLogFile::open(fs::path folder, SystemClock clock, std::size_t keep) {
    std::unique_ptr<DailyLogFile> file(new DailyLogFile(std::move(folder), keep));
    const auto now = clock ? clock() : system_clock::now();
    if (auto r = file->begin_day(now); !r) return std::unexpected(r.error());
    return file;
}

DailyLogFile::~DailyLogFile() {
    if (fd_ >= 0) ::close(fd_);
}

Result<void> DailyLogFile::begin_day(system_clock::time_point when) {
    fs::path path = folder_ / log_file_name(when);
    // Owner only, like config.json: the lines name the user's photos and folders. A file an
    // earlier version created readable by all is closed to others as it is opened again.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return fail("cannot open {}: {}", path.string(), std::strerror(errno));
    (void)::fchmod(fd, 0600);
    if (fd_ < 0) {
        fd_ = fd;
    } else {
        // Swap the file under the same descriptor number; a signal handler holding it stays valid.
        ::dup3(fd, fd_, O_CLOEXEC);
        ::close(fd);
    }
    path_ = std::move(path);
    day_ = day_of(when);
    prune_log_files(folder_, path_, keep_);
    return {};
}

void DailyLogFile::append(std::string_view line, system_clock::time_point when) {
    if (day_of(when) > day_) {
        // If the new day's file cannot be opened, stay with the old one until the next day.
        if (!begin_day(when)) day_ = day_of(when);
    }
    write_all(fd_, line);
}

}  // namespace qm::log
