#include "service/albums/smart_album_dates.hpp"

#include <charconv>
#include <limits>
#include <optional>
#include <type_traits>

#include <fmt/format.h>

#include "platform/local_time.hpp"

namespace qm::service {
namespace {

// The calendar the dates are written in (proleptic Gregorian) reaches these years.
constexpr std::int64_t kMinYear = -262143;
constexpr std::int64_t kMaxYear = 262142;

struct Ymd {
    std::int64_t y = 0;
    unsigned m = 1;
    unsigned d = 1;
};

bool leap(std::int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

unsigned days_in_month(std::int64_t y, unsigned m) {
    static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && leap(y) ? 29 : kDays[m - 1];
}

bool in_calendar(std::int64_t y) { return y >= kMinYear && y <= kMaxYear; }

// Four digits zero-padded; a sign before years outside 0..9999.
std::string format_ymd(const Ymd& d) {
    if (d.y >= 0 && d.y <= 9999 && d.m <= 99 && d.d <= 99) {
        // The stored dates' own form, laid out without a format pass: every range filter makes two.
        const auto digit = [](unsigned v) { return static_cast<char>('0' + v % 10); };
        const auto y = static_cast<unsigned>(d.y);
        const char text[10] = {digit(y / 1000), digit(y / 100), digit(y / 10), digit(y), '-',
                               digit(d.m / 10), digit(d.m),     '-',          digit(d.d / 10), digit(d.d)};
        return std::string(text, sizeof text);
    }
    std::string year;
    if (d.y < 0) year = fmt::format("-{:04}", -d.y);
    else if (d.y > 9999) year = fmt::format("+{}", d.y);
    else year = fmt::format("{:04}", d.y);
    return fmt::format("{}-{:02}-{:02}", year, d.m, d.d);
}

// Digits with an optional leading sign ('-' only when allowed), the whole text.
template <class T>
std::optional<T> parse_decimal(std::string_view text, bool allow_minus) {
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || (allow_minus && text[0] == '-'))) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    for (char c : text)
        if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    if constexpr (std::is_signed_v<T>) {
        if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max()) + (negative ? 1u : 0u)) return std::nullopt;
        return negative ? static_cast<T>(-static_cast<std::int64_t>(v)) : static_cast<T>(v);
    } else {
        if (v > std::numeric_limits<T>::max()) return std::nullopt;
        return static_cast<T>(v);
    }
}

bool continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// "%Y-%m-%d": a year of one to four digits (any number of digits after a sign), month and day of
// one or two digits, nothing after the day; the date must exist.
std::optional<Ymd> parse_full_date(std::string_view text) {
    std::size_t i = 0;
    auto digits = [&](std::size_t max) {
        const std::size_t from = i;
        while (i < text.size() && i - from < max && text[i] >= '0' && text[i] <= '9') ++i;
        return text.substr(from, i - from);
    };
    bool negative = false;
    std::string_view year;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
        year = digits(std::numeric_limits<std::size_t>::max());
    } else {
        year = digits(4);
    }
    if (year.empty() || i >= text.size() || text[i] != '-') return std::nullopt;
    ++i;
    const auto month = digits(2);
    if (month.empty() || i >= text.size() || text[i] != '-') return std::nullopt;
    ++i;
    const auto day = digits(2);
    if (day.empty() || i != text.size()) return std::nullopt;
    auto y = parse_decimal<std::int64_t>(year, false);
    auto m = parse_decimal<unsigned>(month, false);
    auto d = parse_decimal<unsigned>(day, false);
    if (!y || !m || !d) return std::nullopt;
    const std::int64_t year_value = negative ? -*y : *y;
    if (!in_calendar(year_value) || *m < 1 || *m > 12 || *d < 1 || *d > days_in_month(year_value, *m))
        return std::nullopt;
    return Ymd{year_value, *m, *d};
}

std::optional<Ymd> next_day(Ymd d) {
    if (d.d < days_in_month(d.y, d.m)) return Ymd{d.y, d.m, d.d + 1};
    if (d.m < 12) return Ymd{d.y, d.m + 1, 1};
    if (d.y + 1 > kMaxYear) return std::nullopt;
    return Ymd{d.y + 1, 1, 1};
}

// Days since 1970-01-01 to the civil date (H. Hinnant's algorithm), any int64 range we need.
Ymd civil_from_days(std::int64_t z) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t doe = z - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const auto d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
    const auto m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
    return Ymd{yoe + era * 400 + (m <= 2 ? 1 : 0), m, d};
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

}  // namespace

DateRangeBounds date_range_bounds(std::string_view start, std::string_view end) {
    DateRangeBounds out;
    out.start.reserve(start.size() + 12);
    out.start.append(start).append(start.size() == 7 ? "-01 00:00:00" : " 00:00:00");
    std::optional<Ymd> following;
    if (end.size() == 7) {
        // A year and month such as 2024-03 (the separator is not looked at).
        if (!continuation_byte(end[4]) && !continuation_byte(end[5])) {
            auto y = parse_decimal<std::int32_t>(end.substr(0, 4), true);
            auto m = parse_decimal<std::uint32_t>(end.substr(5, 2), false);
            if (y && m && *m >= 1 && *m <= 12)
                following = *m == 12 ? Ymd{*y + 1, 1, 1} : Ymd{*y, *m + 1, 1};
        }
    } else if (auto date = parse_full_date(end)) {
        following = next_day(*date);
    }
    if (following && following->y > 9999) {
        // Stored dates have four-digit years and "+10000-…" sorts before all of them: a range
        // that runs past 9999 ends with the last second of 9999, kept.
        out.end = "9999-12-31 23:59:59";
    } else if (following) {
        out.end = format_ymd(*following) + " 00:00:00";
        out.end_exclusive = true;
    } else {
        out.end = fmt::format("{} 23:59:59", end);
    }
    return out;
}

std::string relative_date_cutoff(std::uint32_t days, std::chrono::system_clock::time_point now) {
    using namespace std::chrono;
    const std::int64_t now_s = duration_cast<seconds>(now.time_since_epoch()).count();
    const std::int64_t cutoff = now_s - static_cast<std::int64_t>(days) * 86'400;
    // Instants a system_clock time point can hold go through the time zone rules; older ones
    // take the offset in force at the oldest representable instant.
    constexpr std::int64_t kReach = duration_cast<seconds>(system_clock::duration::max()).count() - 86'400;
    std::int64_t local_s = 0;
    if (cutoff > -kReach && cutoff < kReach) {
        const auto local = platform::to_local(system_clock::time_point(seconds(cutoff)));
        if (!in_calendar(local.year)) return {};
        return format_ymd(Ymd{local.year, static_cast<unsigned>(local.month), static_cast<unsigned>(local.day)});
    }
    local_s = cutoff + platform::utc_offset_seconds(system_clock::time_point(seconds(-kReach)));
    const Ymd date = civil_from_days(floor_div(local_s, 86'400));
    if (!in_calendar(date.y)) return {};
    return format_ymd(date);
}

}  // namespace qm::service
