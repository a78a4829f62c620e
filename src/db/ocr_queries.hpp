// ocr_queries: text search over the recognised text, and one photo's lines read back.
// search_ocr_paths matches the keyword's token text as one phrase in photo_texts_fts; a keyword
// without tokens (a lone ideograph, punctuation), or an index that cannot be queried, falls back
// to a substring match on the lines ('%' and '_' in the keyword act as LIKE wildcards).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "db/sql/library_database.hpp"
#include "records/ocr_worker_lines.hpp"

namespace qm::db {

// Each matching library photo (one with a photos row) once, in the database's order, at most limit (a negative limit counts as
// 0). A keyword of white space only gives an empty list without touching the database.
Result<std::vector<std::string>> search_ocr_paths(LibraryDatabase& db, std::string_view keyword, std::int64_t limit);
// The same matches narrowed to the photos with a stored line that holds the trimmed keyword
// byte for byte (letter case kept, '%' and '_' literal): the limit counts only those.
Result<std::vector<std::string>> search_ocr_line_paths(LibraryDatabase& db, std::string_view keyword,
                                                       std::int64_t limit);

// The photo's lines in the order they were stored; empty when it has none.
Result<std::vector<TextLine>> get_photo_text_lines(LibraryDatabase& db, std::string_view path);

}  // namespace qm::db
