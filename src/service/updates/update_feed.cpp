/*
 * Turns the body of the release feed into a FeedRelease and supplies the version order that
 * decides whether it is newer. parse_update_feed drives the reading: it has the version checked by
 * parse_semver and the date rewritten by update_date_text, then picks the package address and
 * signature for the platform. compare_semver relies on the identifier rules that parse_semver
 * enforces. The functions share no state and report bad input as an error result.
 */
#include "service/updates/update_feed.hpp"

#include <charconv>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace qm::service {
namespace {

bool all_digits(std::string_view s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// A pre-release or build identifier: ASCII letters, digits and hyphens, at least one.
bool is_identifier(std::string_view s) {
    return !s.empty() &&
           s.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-") == std::string_view::npos;
}

// A leading zero is refused, so "0" passes and "01" does not. from_chars reports a value past 64
// bits through ec, which makes an oversized version part an error instead of a wrapped number.
Result<std::uint64_t> number(std::string_view s) {
    std::uint64_t v = 0;
    if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return fail_text("not a number");
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return fail_text("not a number");
    return v;
}

// Keeps empty pieces: "1..2" gives "1", "" and "2", and an empty text gives one empty piece.
// parse_semver needs them to reject "1.0.0-" and "1..2".
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (true) {
        auto end = s.find(sep, start);
        out.push_back(s.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return out;
}

std::optional<std::string> text_member(const nlohmann::json& o, const char* key) {
    auto it = o.find(key);
    if (it == o.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

int two(std::string_view s, std::size_t at) { return (s[at] - '0') * 10 + (s[at + 1] - '0'); }

}  // namespace

Result<SemVer> parse_semver(std::string_view text) {
    const std::string original(text);
    if (text.starts_with('v')) text.remove_prefix(1);
    // Build metadata is cut off before the hyphen search, since it may hold hyphens itself:
    // "1.2.3+a-b" is a plain release, not a pre-release.
    if (auto plus = text.find('+'); plus != std::string_view::npos) {
        for (auto id : split(text.substr(plus + 1), '.'))
            if (!is_identifier(id)) return fail("not a semantic version: {}", original);
        text = text.substr(0, plus);
    }
    SemVer v;
    std::string_view core = text;
    if (auto dash = text.find('-'); dash != std::string_view::npos) {
        core = text.substr(0, dash);
        for (auto id : split(text.substr(dash + 1), '.')) {
            // A numeric identifier with a leading zero has no order: "01" would sort after "1".
            if (!is_identifier(id) || (all_digits(id) && id.size() > 1 && id[0] == '0'))
                return fail("not a semantic version: {}", original);
            v.pre.emplace_back(id);
        }
    }
    const auto parts = split(core, '.');
    if (parts.size() != 3) return fail("not a semantic version: {}", original);
    auto a = number(parts[0]), b = number(parts[1]), c = number(parts[2]);
    if (!a || !b || !c) return fail("not a semantic version: {}", original);
    v.major = *a;
    v.minor = *b;
    v.patch = *c;
    return v;
}

std::strong_ordering compare_semver(const SemVer& a, const SemVer& b) {
    if (auto c = std::tie(a.major, a.minor, a.patch) <=> std::tie(b.major, b.minor, b.patch); c != 0) return c;
    // A pre-release sorts before its release; identifiers compare numerically when both are numbers.
    if (a.pre.empty() || b.pre.empty()) return a.pre.empty() <=> b.pre.empty();
    for (std::size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
        const bool na = all_digits(a.pre[i]), nb = all_digits(b.pre[i]);
        if (na && nb) {
            // Without leading zeros the longer number is the larger, so "9" sorts before "10" with
            // no conversion and no limit on digits; equal lengths fall through to the text
            // comparison, which then matches numeric order.
            if (a.pre[i].size() != b.pre[i].size()) return a.pre[i].size() <=> b.pre[i].size();
        } else if (na != nb) {
            return na ? std::strong_ordering::less : std::strong_ordering::greater;
        }
        if (auto c = a.pre[i] <=> b.pre[i]; c != 0) return c;
    }
    // With a shared beginning the shorter list sorts first: 1.0.0-rc comes before 1.0.0-rc.1.
    return a.pre.size() <=> b.pre.size();
}

Result<std::string> update_date_text(std::string_view s) {
    // YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)
    const auto bad = [&] { return fail("invalid pub_date: {}", std::string(s)); };
    // 19 characters of date and time plus at least one of zone; this keeps the fixed positions
    // read below inside the text.
    if (s.size() < 20) return bad();
    for (std::size_t i : {0u, 1u, 2u, 3u, 5u, 6u, 8u, 9u, 11u, 12u, 14u, 15u, 17u, 18u})
        if (s[i] < '0' || s[i] > '9') return bad();
    if (s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || s[13] != ':' || s[16] != ':')
        return bad();
    std::size_t at = 19;
    std::string fraction;
    if (at < s.size() && s[at] == '.') {
        ++at;
        while (at < s.size() && s[at] >= '0' && s[at] <= '9') fraction += s[at++];
        if (fraction.empty() || fraction.size() > 9) return bad();
    }
    while (fraction.size() > 1 && fraction.back() == '0') fraction.pop_back();
    // Only a text without a fraction is empty here: the loop above leaves one digit, so ".000"
    // ends as "0" and ".250" as "25".
    if (fraction.empty()) fraction = "0";
    const auto zone = s.substr(at);
    std::string offset;
    if (zone == "Z" || zone == "z") {
        offset = "+00:00:00";
    } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':' && all_digits(zone.substr(1, 2)) &&
               all_digits(zone.substr(4, 2))) {
        // "-00:00" is written as "+00:00:00", so a zero offset has one form.
        const bool zero = zone.substr(1) == "00:00";
        offset = fmt::format("{}{}:{}:00", zero ? '+' : zone[0], zone.substr(1, 2), zone.substr(4, 2));
    } else {
        return bad();
    }
    const int month = two(s, 5), day = two(s, 8), hour = two(s, 11), minute = two(s, 14), second = two(s, 17);
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return bad();
    // The clock time is not converted, only rewritten: "2025-03-01T08:05:09.250+08:00" becomes
    // "2025-03-01 8:05:09.25 +08:00:00". The hour alone loses its leading zero.
    return fmt::format("{} {}:{:02}:{:02}.{} {}", s.substr(0, 10), hour, minute, second, fraction, offset);
}

Result<FeedRelease> parse_update_feed(std::string_view body, std::string_view platform) {
    const auto feed = nlohmann::json::parse(body, nullptr, false);
    if (feed.is_discarded() || !feed.is_object()) return fail_text("the update feed is not a JSON object");
    FeedRelease r;
    auto version = text_member(feed, "version");
    if (!version) return fail_text("the update feed has no version");
    // Parsed only to reject a bad version; the release keeps the feed's own text, a leading "v"
    // included.
    if (auto v = parse_semver(*version); !v) return std::unexpected(v.error());
    r.version = *version;
    r.notes = text_member(feed, "notes");
    // A missing or non-text date is left out, but a text that does not parse as a date fails the
    // whole feed.
    if (auto date = text_member(feed, "pub_date")) {
        auto text = update_date_text(*date);
        if (!text) return std::unexpected(text.error());
        r.date = *text;
    }
    // A feed without "platforms" carries the address and signature at its top level. Once
    // "platforms" is present only its entry for this platform counts, with no fall back to the top
    // level.
    const nlohmann::json* entry = &feed;
    if (auto it = feed.find("platforms"); it != feed.end()) {
        if (!it->is_object()) return fail_text("the update feed's platforms is not an object");
        auto p = it->find(std::string(platform));
        if (p == it->end() || !p->is_object()) return fail("the update feed has no package for {}", platform);
        entry = &*p;
    }
    auto url = text_member(*entry, "url");
    auto signature = text_member(*entry, "signature");
    if (!url || !signature) return fail("the update feed has no package for {}", platform);
    r.url = *url;
    r.signature = *signature;
    return r;
}

}  // namespace qm::service
