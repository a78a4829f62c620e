/*
 * Gives the JSON codec plain, non-template entry points for the store records. Each function fixes
 * one record or container type, and the json_schema overloads in the header drive the conversion,
 * so a changed field is edited there and not here. Readers hand the codec's Result straight back,
 * so a decoding failure reaches the caller unchanged.
 */
#include "records/bridge_store_records.hpp"

namespace qm {

Result<TagsData> tags_data_from_value(const json::Value& value) { return json::from_value<TagsData>(value); }
Result<FavoritesData> favorites_data_from_value(const json::Value& value) {
    return json::from_value<FavoritesData>(value);
}
Result<RotationsData> rotations_data_from_value(const json::Value& value) {
    return json::from_value<RotationsData>(value);
}
Result<AlbumsData> albums_data_from_value(const json::Value& value) { return json::from_value<AlbumsData>(value); }

Result<SourceStatuses> parse_source_statuses(std::string_view text) { return json::parse<SourceStatuses>(text); }

std::string close_behavior_file_text(const CloseBehavior& state) { return json::to_pretty_text(state); }

// The map goes in bare, with no TagsData around it: key "tags" and {"a.jpg": ["sea"]} add the
// member "tags":{"a.jpg":["sea"]}.
void value_field_tags_map(json::Value& object, std::string_view key,
                          const std::map<std::string, std::vector<std::string>>& tags) {
    json::value_field(object, key, tags);
}
void value_field_rotations_map(json::Value& object, std::string_view key,
                               const std::map<std::string, std::int32_t>& rotations) {
    json::value_field(object, key, rotations);
}
void value_field_albums(json::Value& object, std::string_view key, const std::vector<AlbumEntry>& albums) {
    json::value_field(object, key, albums);
}
void value_field_sources_map(json::Value& object, std::string_view key,
                             const std::map<std::string, SourceStatus>& sources) {
    json::value_field(object, key, sources);
}

}  // namespace qm
