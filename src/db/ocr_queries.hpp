// ocr_queries: text search over the recognised text, and one photo's lines read back.
// search_ocr_paths matches the keyword's token text as one phrase in photo_texts_fts; a keyword
// without tokens (a lone ideograph, punctuation), or an index that cannot be queried, falls back
// to a substring match on the lines ('%' and '_' in the keyword act as LIKE wildcards).
// ASCII letters match in any case, as the index reads them. A query of several words (split at
// white space) finds the photos whose text holds every word, in any order and any line. Only
// lines read with at least the confidence floor (ocr_rows) are searched.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "db/sql/library_database.hpp"
#include "records/ocr_worker_lines.hpp"

namespace qm::db {

// The words of a text query, split at Unicode white space; none for a blank query.
std::vector<std::string_view> ocr_query_words(std::string_view keyword);
// Whether a stored line holds a query word: byte for byte, or with ASCII letters in any case
// (how each word of a query of several words is matched).
bool line_holds_word(std::string_view line, std::string_view word, bool any_case);

// Each matching library photo (one with a photos row) once, in the database's order, at most limit (a negative limit counts as
// 0). A keyword of white space only gives an empty list without touching the database.
Result<std::vector<std::string>> search_ocr_paths(LibraryDatabase& db, std::string_view keyword, std::int64_t limit);
// The same matches narrowed to the photos with a stored line that holds the trimmed keyword
// (ASCII letters in any case, anything else byte for byte, '%' and '_' literal): the limit
// counts only those.
Result<std::vector<std::string>> search_ocr_line_paths(LibraryDatabase& db, std::string_view keyword,
                                                       std::int64_t limit);

// The photo's lines in the order they were stored; empty when it has none.
Result<std::vector<TextLine>> get_photo_text_lines(LibraryDatabase& db, std::string_view path);

}  // namespace qm::db
