// update_feed: the release feed ("latest.json"): the offered version, notes, publication
// date and, for this platform ("linux-x86_64"), the package address and its minisign
// signature; semantic-version order; and the date as the settings page shows it
// ("2025-03-01 8:05:09.0 +00:00:00", in the offset the feed gave).
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace qm::service {

inline constexpr std::string_view kUpdatePlatform = "linux-x86_64";

struct SemVer {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::vector<std::string> pre;  // dot-separated identifiers; build metadata is dropped
};
// A leading "v" is allowed; identifiers after "-" and "+" are [0-9A-Za-z-], a numeric
// pre-release one without a leading zero.
Result<SemVer> parse_semver(std::string_view text);
std::strong_ordering compare_semver(const SemVer& a, const SemVer& b);

struct FeedRelease {
    std::string version;
    std::optional<std::string> notes;
    std::optional<std::string> date;  // display text
    std::string url;
    std::string signature;
};
// The feed's body; errors name what is wrong.
Result<FeedRelease> parse_update_feed(std::string_view body, std::string_view platform = kUpdatePlatform);
// RFC 3339 in, the display text out.
Result<std::string> update_date_text(std::string_view rfc3339);

}  // namespace qm::service
