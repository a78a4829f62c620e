// tag_rows: the tags table, one row per (tag name, photo path) with its source ("user" or
// "auto"), and the two map forms tags travel in: by name (name -> paths, the table's side)
// and by photo (path -> names, the UI's side). Names and paths are compared byte for byte.
//
// replace_tags makes the table hold exactly the pairs of a by-name map. A pair that was
// stored keeps its source; a pair new to the table is "user" unless the caller names it as
// automatic (the AI tags the UI accepted from a tagging run): whatever else the user sends is
// the user's, so undoing or clearing automatic tags (which removes "auto" rows) never takes
// away a tag the user set. apply_auto_tags adds "auto" rows without touching existing pairs
// and logs each addition in the run's action_log.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/sql/library_database.hpp"

namespace qm::db {

using TagMap = std::map<std::string, std::vector<std::string>>;

// Inversion: for each key and each value of its list, the key is appended to the value's list.
// A key with an empty list leaves no trace; a value listed twice under one key lists it twice.
TagMap group_tag_rows(TagMap&& by_name);        // by name -> by photo
TagMap invert_tag_map(const TagMap& by_photo);  // by photo -> by name

// name -> paths in row order within a name.
Result<TagMap> get_tag_rows(LibraryDatabase& db);
// path -> names in byte order: what group_tag_rows(get_tag_rows) answers, read in the order of the
// map (a library's tens of thousands of tagged photos at every page load, without a tree search
// for each row).
Result<TagMap> get_tags_by_photo(LibraryDatabase& db);
// One transaction; a failure leaves the table as it was. A pair given twice is one row. A pair of
// `automatic` (by name) that the map holds and the table does not yet is stored "auto"; one
// the map does not hold adds nothing.
Result<void> replace_tags(LibraryDatabase& db, const TagMap& by_name, const TagMap& automatic = {});
// The photos carrying `tag` (the name matched exactly) in the tag listing's order: newest capture
// time first (byte order of the text), those without one last, equal times in path order (the
// order the tag's index gives). A tagged path without a photo row keeps its place among those
// without a time: its id is 0 and its path is in `unlisted`, by its place in `ids`. `shown_with`
// are photos the window shows with the tag without a row of it (the stored tagging results):
// those the library holds join the list, each photo once.
struct TaggedPhotos {
    std::vector<std::int64_t> ids;
    std::vector<std::pair<std::size_t, std::string>> unlisted;  // ascending by place
};
Result<TaggedPhotos> get_tagged_photo_ids(LibraryDatabase& db, std::string_view tag,
                                          std::span<const std::string> shown_with = {});
// Distinct names that have at least one "auto" row, in no defined order.
Result<std::vector<std::string>> get_auto_tag_names(LibraryDatabase& db);
// Tags each path not yet carrying `tag` as "auto" and logs a "tag_add" action of `run_id`
// for it, all in one transaction. Answers the number of photos newly tagged; an empty list
// answers 0 without touching the database.
Result<std::uint64_t> apply_auto_tags(LibraryDatabase& db, std::int64_t run_id, std::string_view tag,
                                      std::span<const std::string> paths);

}  // namespace qm::db
