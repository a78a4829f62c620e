#include "records/governor_status_record.hpp"

namespace qm {

std::string governor_status_text(const GovernorStatus& status) { return json::to_text(status); }

json::Value serialize_governor_status(const GovernorStatus& status) {
    auto value = json::parse_value(json::to_text(status));
    return value ? *value : json::to_value(status);
}

}  // namespace qm
