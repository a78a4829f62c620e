// usage_events: the usage events the UI queues, kept only on this computer: one line of
// compact JSON per event in "events_<UTC date>.jsonl" under the data folder's `analytics`,
// listed back newest first for the last days, removed as a whole on request. Each line is one
// append write, so two saves into the same day file never interleave within a line; a last
// line an earlier save left without its line feed (disk full, a kill) is ended first.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/error.hpp"
#include "records/stored_events.hpp"

namespace qm::service {

inline constexpr std::uint32_t kMaxAnalyticsDays = 36'500;  // a century; dates stay in range

std::filesystem::path analytics_dir();  // not created
// "%Y-%m-%d" of the UTC day holding ts_ms, "unknown" outside the calendar.
std::string analytics_day(std::int64_t ts_ms);

Result<void> save_analytics_events(const std::filesystem::path& dir, const std::vector<AnalyticsEvent>& events);
// Today (the UTC date of now_ms) and the days - 1 before it; unreadable files and lines skipped.
std::vector<AnalyticsEvent> list_analytics_events(const std::filesystem::path& dir, std::uint32_t days,
                                                  std::int64_t now_ms);
Result<void> clear_analytics(const std::filesystem::path& dir);

}  // namespace qm::service
