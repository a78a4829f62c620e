/*
 * Folds the query into words once, then walks the library's paths newest first and keeps those
 * whose file name holds every word, stopping at the limit. When recognised text counts too, its
 * matches are fetched first into a set, so they widen what qualifies while the order stays that of
 * the walk.
 */
#include "service/search/name_search.hpp"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <unordered_set>

#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "db/ocr_queries.hpp"
#include "db/photo_lookup.hpp"

namespace qm::service {
namespace {

icu::UnicodeString folded(std::string_view text) {
    // The piece's length is a 32-bit int, so longer text is cut before the cast could overflow.
    icu::UnicodeString s = icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<int32_t>(std::min<std::size_t>(text.size(), INT32_MAX / 4))));
    // Full folding, so that "STRASSE" finds "straße" and the user's locale never matters.
    s.foldCase(U_FOLD_CASE_DEFAULT);
    return s;
}

std::string_view file_name_of(std::string_view path) {
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::vector<std::string> name_query_words(std::string_view query) {
    const icu::UnicodeString s = folded(query);
    std::vector<std::string> words;
    icu::UnicodeString word;
    auto flush = [&] {
        // Runs of white space, and blanks at either end, therefore add no empty words.
        if (word.isEmpty()) return;
        std::string out;
        word.toUTF8String(out);
        words.push_back(std::move(out));
        word.remove();
    };
    for (int32_t i = 0; i < s.length();) {
        const UChar32 c = s.char32At(i);
        if (u_isUWhiteSpace(c)) flush();
        else word.append(c);
        // Steps by whole code points, so a surrogate pair is not split.
        i = s.moveIndex32(i, 1);
    }
    // The last word has no white space after it to flush it.
    flush();
    return words;
}

bool file_name_matches(std::string_view path, const std::vector<std::string>& words) {
    // Without this the loop below would accept every name.
    if (words.empty()) return false;
    std::string name;
    folded(file_name_of(path)).toUTF8String(name);
    // Words match as substrings in any order: "beach 2" finds "IMG_2_beach.jpg".
    for (const auto& w : words)
        if (name.find(w) == std::string::npos) return false;
    return true;
}

Result<std::vector<std::string>> paths_matching_name(db::LibraryDatabase* db, std::string_view query,
                                                     std::size_t limit, bool with_recognised_text) {
    if (db == nullptr) return fail_text("DB 未初始化");
    std::vector<std::string> out;
    const auto words = name_query_words(query);
    if (words.empty() || limit == 0) return out;
    std::unordered_set<std::string> in_text;
    if (with_recognised_text) {
        auto found = db::search_ocr_paths(*db, query, static_cast<std::int64_t>(std::min<std::size_t>(limit, INT64_MAX)));
        if (!found) return std::unexpected(found.error());
        in_text.insert(found->begin(), found->end());
    }
    auto paths = db::get_paths_newest_first(*db);
    if (!paths) return std::unexpected(paths.error());
    for (auto& path : *paths) {
        if (out.size() >= limit) break;
        if (in_text.contains(path) || file_name_matches(path, words)) out.push_back(std::move(path));
    }
    return out;
}

}  // namespace qm::service
