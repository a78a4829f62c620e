// smart_album_colours: a smart album's colour conditions as SQL over the colour rows (alias c)
// of photo_colors: a photo is within a condition's tolerance of its colour where hue counts (hue
// and saturation fully, lightness half), read off idx_photo_colors_chroma's range first. The
// values a condition binds go beside the condition's "?", in order.
#pragma once

#include <vector>

#include "core/sqlite/sql_statement.hpp"
#include "db/sql/sql_condition.hpp"
#include "records/search_records.hpp"
#include "service/albums/smart_album_rules.hpp"

namespace qm::service {

// The colour condition `k` appended as a test of one photo (the `photos` row in scope). `by_path`:
// "photos.id IN (the ids of its colour rows)"; else an EXISTS over the photo's own colour row.
void append_colour_test(db::SqlCondition& condition, std::vector<core::SqlValue>& v, const ColorCondition& k,
                        bool by_path);
// Whether a rule has conditions and all of them are colour conditions.
bool colours_alone(const SmartAlbumRule& rule);
// Such a rule over the colour rows alone: "SELECT c.datetime, c.photo_id FROM photo_colors c ...",
// its conditions joined by AND in one row's test, by OR as a UNION of rows.
RuleSql colour_rows_sql(const SmartAlbumRule& rule);

}  // namespace qm::service
