/*
 * Appends usage events to one text file per UTC day and reads them back. Saving groups the events
 * by the day of their own timestamp, repairs an unfinished last line in each file it opens, then
 * writes line by line. Listing works out the file names from now_ms instead of scanning the
 * folder, and skips what it cannot read or parse. Both sides get the file name from day_text and
 * day_file, so a change there affects writing and reading alike.
 */
#include "service/usage/usage_events.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <unordered_map>

#include "core/log/logger.hpp"
#include "platform/data_dirs.hpp"
#include "platform/file_io.hpp"

namespace qm::service {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLog = "quillmere_lib::analytics";
constexpr std::int64_t kDayMs = 86'400'000;

// Rounds down where plain division rounds towards zero: one millisecond before the epoch, -1 /
// 86400000 is 0, and the correction makes it day -1, 1969-12-31.
std::int64_t floor_divide(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Day 0 is "1970-01-01". Days outside the years 0 to 9999 share the name "unknown", so their
// events still land in a file.
std::string day_text(std::int64_t day_number) {
    using namespace std::chrono;
    // year_month_day covers years -32767..32767; the text form wants four digits and no sign.
    static const auto first = sys_days{year{0} / January / 1}.time_since_epoch().count();
    static const auto last = sys_days{year{9999} / December / 31}.time_since_epoch().count();
    if (day_number < first || day_number > last) return "unknown";
    const year_month_day ymd{sys_days{days{day_number}}};
    return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                       static_cast<unsigned>(ymd.day()));
}

fs::path day_file(const fs::path& dir, const std::string& day) { return dir / ("events_" + day + ".jsonl"); }

// A save cut short (disk full, a kill) leaves a last line without its line feed; the next
// line must not be glued to it, or the event it carries is lost with the broken one.
Result<void> end_last_line(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail_text(std::strerror(errno));
    if (st.st_size == 0) return {};
    char last = '\n';
    // pread takes its own offset, so the descriptor's position is left alone.
    if (::pread(fd, &last, 1, st.st_size - 1) != 1) return fail_text(std::strerror(errno));
    if (last == '\n') return {};
    return platform::write_whole(fd, "\n");
}

}  // namespace

fs::path analytics_dir() { return platform::app_data_dir() / "analytics"; }

std::string analytics_day(std::int64_t ts_ms) { return day_text(floor_divide(ts_ms, kDayMs)); }

Result<void> save_analytics_events(const fs::path& dir, const std::vector<AnalyticsEvent>& events) {
    if (events.empty()) return {};
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return fail("Failed to create analytics dir: {}", ec.message());
    // The map has no fixed order; this list keeps the days in the order they first appear, so
    // files are written in that order.
    std::vector<std::string> order;
    std::unordered_map<std::string, std::vector<const AnalyticsEvent*>> groups;
    for (const auto& e : events) {
        auto day = analytics_day(e.timestamp);
        auto [it, added] = groups.try_emplace(day);
        if (added) order.push_back(day);
        // Pointers into the caller's vector, which stays unchanged for the whole call; no event is
        // copied.
        it->second.push_back(&e);
    }
    for (const auto& day : order) {
        const auto path = day_file(dir, day);
        // Opened for reading as well as appending because end_last_line has to look at the last
        // byte.
        const int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) return fail("Failed to open analytics file: {}", std::strerror(errno));
        if (auto w = end_last_line(fd); !w) {
            ::close(fd);
            return fail("Failed to write event: {}", w.error().message);
        }
        for (const auto* e : groups[day]) {
            // One write a line: O_APPEND places it whole at the end, whoever else appends.
            if (auto w = platform::write_whole(fd, analytics_event_line(*e)); !w) {
                ::close(fd);
                // Stops at the first failure; lines appended before it stay in their files.
                return fail("Failed to write event: {}", w.error().message);
            }
        }
        ::close(fd);
    }
    log::info(kLog, "[Analytics] Saved {} events", events.size());
    return {};
}

std::vector<AnalyticsEvent> list_analytics_events(const fs::path& dir, std::uint32_t days, std::int64_t now_ms) {
    std::vector<AnalyticsEvent> out;
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) return out;
    // The cap bounds the number of files tried below; 0 days gives an empty list.
    days = std::min(days, kMaxAnalyticsDays);
    const auto today = floor_divide(now_ms, kDayMs);
    for (std::uint32_t i = 0; i < days; ++i) {
        auto read = platform::read_file(day_file(dir, day_text(today - i)));
        // A day without events has no file, so a failed read is the normal case here.
        if (!read) continue;
        const std::string& text = *read;
        std::size_t start = 0;
        while (start < text.size()) {
            auto end = text.find('\n', start);
            // The last line may lack its line feed. For "a\nb" the first pass takes "a" and sets
            // start to 2; the second finds none, takes "b" up to the end and sets start to 4,
            // which ends the loop.
            if (end == std::string::npos) end = text.size();
            std::string_view line(text.data() + start, end - start);
            if (line.ends_with('\r')) line.remove_suffix(1);
            if (auto e = parse_analytics_event(line)) out.push_back(std::move(*e));
            start = end + 1;
        }
    }
    // Events with equal timestamps keep the order in which they were read.
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.timestamp > b.timestamp; });
    return out;
}

Result<void> clear_analytics(const fs::path& dir) {
    std::error_code ec;
    if (!fs::exists(dir, ec)) return {};
    fs::remove_all(dir, ec);
    if (ec) return fail("Failed to clear analytics dir: {}", ec.message());
    log::info(kLog, "[Analytics] Cleared all analytics data");
    return {};
}

}  // namespace qm::service
