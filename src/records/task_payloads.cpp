/*
 * Converts thumbnail batch payloads to and from JSON text, and picks out the pending batches whose
 * thumbnails are all valid.
 */
#include "records/task_payloads.hpp"

namespace qm {

std::string thumbnail_batch_payload_text(const ThumbnailBatchPayload& batch) {
    return json::dump(json::to_value(batch));
}

Result<ThumbnailBatchPayload> parse_thumbnail_batch_payload(std::string_view payload) {
    return json::parse<ThumbnailBatchPayload>(payload);
}

// The result follows the order of `keys`, and a key listed twice is returned twice. A key not in
// `pending` is skipped, while one with no paths counts as complete.
std::vector<std::string> batch_is_complete(const std::map<std::string, std::vector<std::string>>& pending,
                                           const std::vector<std::string>& keys,
                                           const std::function<bool(const std::string&)>& has_valid_thumbnail) {
    std::vector<std::string> complete;
    for (const auto& key : keys) {
        auto it = pending.find(key);
        if (it == pending.end()) continue;
        bool all = true;
        for (const auto& path : it->second) {
            if (!has_valid_thumbnail(path)) {
                all = false;
                break;
            }
        }
        if (all) complete.push_back(key);
    }
    return complete;
}

}  // namespace qm
