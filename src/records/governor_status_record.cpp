/*
 * Writes a status as compact JSON, its schema fixing the key order.
 */
#include "records/governor_status_record.hpp"

namespace qm {

std::string governor_status_text(const GovernorStatus& status) { return json::to_text(status); }

}  // namespace qm
