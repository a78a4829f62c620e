/*
 * Binds the JSON codec to the moment and event types: text goes through json::to_text and
 * json::parse, arguments already held as a json::Value through json::from_value.
 */
#include "records/stored_events.hpp"

namespace qm {

std::string moments_text(const std::vector<Moment>& moments) { return json::to_text(moments); }
Result<std::vector<Moment>> parse_moments(std::string_view text) { return json::parse<std::vector<Moment>>(text); }

// The line feed is added here, so callers append the result as it is.
std::string analytics_event_line(const AnalyticsEvent& event) { return json::to_text(event) + "\n"; }
Result<AnalyticsEvent> parse_analytics_event(std::string_view line) { return json::parse<AnalyticsEvent>(line); }

Result<std::vector<AnalyticsEvent>> analytics_events_from_value(const json::Value& events) {
    return json::from_value<std::vector<AnalyticsEvent>>(events);
}
Result<std::vector<BehaviorEventIn>> behavior_events_from_value(const json::Value& events) {
    return json::from_value<std::vector<BehaviorEventIn>>(events);
}

}  // namespace qm
