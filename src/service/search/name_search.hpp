// name_search: the search box's text matched against the photos' file names (and, where asked,
// their recognised text): the text search that still works while no CLIP model is loaded and so
// no query vector can be made. A photo matches when its file name (the part after the last '/')
// holds every word of the query, compared case-folded; matches come latest capture first, each
// with similarity 1.0. Reads the library's paths under one lock hold and the matches' metadata
// under another; safe from any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "db/sql/library_database.hpp"
#include "platform/error.hpp"
#include "records/search_records.hpp"

namespace qm::service {

// What the searches need to answer by name: whether a query vector can be made at all, and the
// library to look in. Unset members, or a library not open yet, mean "search as usual".
struct NameFallback {
    std::function<bool()> models_ready;
    std::function<db::LibraryDatabase*()> db;
    bool applies() const { return models_ready && db && !models_ready() && db() != nullptr; }
};

// The query's words: trimmed, split at Unicode white space, case-folded. Empty for a blank query.
std::vector<std::string> name_query_words(std::string_view query);
// Whether the path's file name holds every one of the words (as name_query_words gives them).
// No words match nothing.
bool file_name_matches(std::string_view path, const std::vector<std::string>& words);

// The library's photos whose file name matches the query, or (with_recognised_text) whose
// recognised text holds it, latest capture first, at most `limit`. Without a database:
// "DB 未初始化".
Result<std::vector<std::string>> paths_matching_name(db::LibraryDatabase* db, std::string_view query,
                                                     std::size_t limit, bool with_recognised_text);

}  // namespace qm::service
