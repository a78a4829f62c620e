/*
 * Writes both maps bare, with no record around them, so photo paths are the top-level keys.
 */
#include "records/cleanup_records.hpp"

namespace qm {

std::string auto_tags_file_text(const std::map<std::string, std::vector<json::Value>>& tags) {
    return json::to_text(tags);
}

std::string auto_classification_file_text(const std::map<std::string, std::vector<std::string>>& classes) {
    return json::to_text(classes);
}

}  // namespace qm
