// stored_events: records kept or received as JSON that outlive their call: the moments of
// moments.json, the usage events of the daily "events_<date>.jsonl" files, and the behaviour
// events the UI sends to record_behavior_events (read only). Compact writers in declared order;
// readers take objects (unknown keys skipped) or arrays of the values in declared order.
// Every Moment field is required; an AnalyticsEvent needs all but `properties` (null = none);
// a BehaviorEventIn needs only `event`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/json_codec.hpp"

namespace qm {

struct Moment {
    std::string id;
    std::string title;
    std::string start;
    std::string end;
    std::vector<std::string> photos;
    std::string cover;
    std::string scene;
    bool operator==(const Moment&) const = default;
};

struct AnalyticsEvent {
    std::string event;
    std::optional<json::Value> properties;  // any JSON value; null reads as none
    std::int64_t timestamp = 0;             // as the UI sent it
    std::string session_id;
    bool operator==(const AnalyticsEvent&) const = default;
};

struct BehaviorEventIn {
    std::string event;
    std::string target;
    json::Value detail;  // any JSON value, null when missing
    std::optional<std::int64_t> ts;
    bool operator==(const BehaviorEventIn&) const = default;
};

inline const auto& json_schema(json::Tag<Moment>) {
    using S = Moment;
    static const auto s = json::record("Moment", json::required("id", &S::id), json::required("title", &S::title),
                                       json::required("start", &S::start), json::required("end", &S::end),
                                       json::required("photos", &S::photos), json::required("cover", &S::cover),
                                       json::required("scene", &S::scene));
    return s;
}

inline const auto& json_schema(json::Tag<AnalyticsEvent>) {
    using S = AnalyticsEvent;
    static const auto s = json::record("AnalyticsEvent", json::required("event", &S::event),
                                       json::field("properties", &S::properties),
                                       json::required("timestamp", &S::timestamp),
                                       json::required("session_id", &S::session_id));
    return s;
}

inline const auto& json_schema(json::Tag<BehaviorEventIn>) {
    using S = BehaviorEventIn;
    static const auto s = json::record("BehaviorEventIn", json::required("event", &S::event),
                                       json::field("target", &S::target), json::field("detail", &S::detail),
                                       json::field("ts", &S::ts));
    return s;
}

// moments.json and the moment list the UI receives: one compact array; all or nothing.
std::string moments_text(const std::vector<Moment>& moments);
Result<std::vector<Moment>> parse_moments(std::string_view text);

// One line of an events file, with its line feed; and the reader of one such line.
std::string analytics_event_line(const AnalyticsEvent& event);
Result<AnalyticsEvent> parse_analytics_event(std::string_view line);

// The `events` arguments: arrays whose elements are all read or the argument fails.
Result<std::vector<AnalyticsEvent>> analytics_events_from_value(const json::Value& events);
Result<std::vector<BehaviorEventIn>> behavior_events_from_value(const json::Value& events);

}  // namespace qm
