// governor_status_record: the JSON form of GovernorStatus (get_system_load's result), with the
// keys cpu_usage, process_memory_mb, total_memory_mb, memory_usage, is_throttled,
// active_permits, max_concurrent, active_workers in that order.
#pragma once

#include "records/json_codec.hpp"
#include "records/watch_states.hpp"

namespace qm {

inline const auto& json_schema(json::Tag<GovernorStatus>) {
    static const auto s = json::record(
        "GovernorStatus", json::required("cpu_usage", &GovernorStatus::cpu_usage),
        json::required("process_memory_mb", &GovernorStatus::process_memory_mb),
        json::required("total_memory_mb", &GovernorStatus::total_memory_mb),
        json::required("memory_usage", &GovernorStatus::memory_usage),
        json::required("is_throttled", &GovernorStatus::is_throttled),
        json::required("active_permits", &GovernorStatus::active_permits),
        json::required("max_concurrent", &GovernorStatus::max_concurrent),
        json::required("active_workers", &GovernorStatus::active_workers));
    return s;
}

// Keys in the order above, f32 figures at their shortest float32 text (the command's answer is
// json::written of the record, which is this text).
std::string governor_status_text(const GovernorStatus& status);

}  // namespace qm
