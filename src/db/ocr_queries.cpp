#include "db/ocr_queries.hpp"

#include <algorithm>
#include <utility>

#include "core/unicode_text.hpp"
#include "db/fts_tokens.hpp"
#include "db/ocr_rows.hpp"
#include "core/sqlite/sql_statement.hpp"

namespace qm::db {
namespace {

// What a photo's text must hold for one word of the query: a line read with confidence that
// contains `text`, byte for byte or (folded) with ASCII letters in any case, as SQLite's lower()
// and the index see them.
struct Needle {
    std::string text;
    bool folded = false;
};

enum class Narrowing { candidates, lines };

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The index and LIKE only narrow by words: for one word, `lines` adds the test that a line holds
// the word, so near misses never take the places of hits under the limit; `candidates` asks no
// more than the index does. Letter case never counts for ASCII letters ("total" finds TOTAL),
// as in the index. Several words are each looked for on their own, in any order and in any
// line: recognition drops the spaces between words, and the user types them.
// Never empty for a word list that is not: a word without tokens is its own needle.
std::vector<Needle> needles_of(const std::vector<std::string_view>& words, Narrowing narrowing) {
    std::vector<Needle> out;
    if (words.size() > 1 || narrowing == Narrowing::lines) {
        for (std::string_view w : words) out.push_back({ascii_lower(w), true});
    } else {
        // Each of the word's tokens (lower case already) in a line read with confidence.
        const std::string tokens = fts_tokens(words.front());
        for (std::string_view rest = tokens; !rest.empty();) {
            const std::size_t cut = rest.find(' ');
            out.push_back({std::string(rest.substr(0, cut)), true});
            rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
        }
        if (out.empty()) out.push_back({std::string(words.front()), false});
    }
    return out;
}

// The full-text query: each word's tokens as one phrase (they must stand next to each other, in
// order), the phrases joined by AND. Empty when no word has a token. The token text is letters,
// digits and ideographs only, so it cannot close the quotes.
std::string match_expression(const std::vector<std::string_view>& words) {
    std::string expr;
    for (std::string_view w : words) {
        const std::string tokens = fts_tokens(w);
        if (tokens.empty()) continue;
        if (!expr.empty()) expr.push_back(' ');
        expr += "\"" + tokens + "\"";
    }
    return expr;
}

// `sql` selects DISTINCT paths of library photos as `column`, its own values bound first; every
// needle adds a test on the photo's confident lines, and the limit comes last.
Result<std::vector<std::string>> collect_paths(sqlite3* db, std::string sql, std::string_view column,
                                               std::vector<core::SqlValue> values, const std::vector<Needle>& needles,
                                               std::int64_t limit) {
    for (const Needle& n : needles) {
        sql += " AND EXISTS (SELECT 1 FROM photo_texts w WHERE w.path = ";
        sql += column;
        sql += QM_OCR_CONFIDENT("w.confidence");
        sql += n.folded ? " AND instr(lower(w.text), ?) > 0)" : " AND instr(w.text, ?) > 0)";
        values.emplace_back(n.text);
    }
    sql += " LIMIT ?";
    values.emplace_back(limit);
    auto stmt = core::Statement::prepare(db, sql);
    if (!stmt) return std::unexpected(stmt.error());
    for (std::size_t i = 0; i < values.size(); ++i)
        if (auto b = stmt->bind_value(static_cast<int>(i + 1), values[i]); !b) return std::unexpected(b.error());
    return stmt->collect_texts();
}

Result<std::vector<std::string>> ocr_paths(LibraryDatabase& db, std::string_view keyword, std::int64_t limit,
                                           Narrowing narrowing) {
    const std::vector<std::string_view> words = ocr_query_words(keyword);
    if (words.empty()) return std::vector<std::string>();
    // SQLite reads a negative LIMIT as "no limit".
    limit = std::max<std::int64_t>(limit, 0);
    const std::vector<Needle> needles = needles_of(words, narrowing);
    auto conn = db.lock_connection();
    if (!conn) return std::unexpected(conn.error());
    if (const std::string expr = match_expression(words); !expr.empty()) {
        auto found = collect_paths(*conn, "SELECT DISTINCT path FROM photo_texts_fts WHERE photo_texts_fts MATCH ?"
                                   QM_OCR_IN_LIBRARY("photo_texts_fts.path"),
                                   "photo_texts_fts.path", {core::SqlValue(expr)}, needles, limit);
        if (found) return found;
    }
    // No token to look up, or an index that cannot be queried: the lines alone.
    if (words.size() == 1 && narrowing == Narrowing::candidates) {
        const std::string pattern = "%" + std::string(words.front()) + "%";
        return collect_paths(*conn,
                             "SELECT DISTINCT path FROM photo_texts WHERE text LIKE ?" QM_OCR_CONFIDENT("confidence")
                                 QM_OCR_IN_LIBRARY("photo_texts.path"),
                             "photo_texts.path", {core::SqlValue(pattern)}, {}, limit);
    }
    // The line test alone (LIKE would only repeat it loosely, and refuses a pattern past 50,000
    // bytes): the first needle on the line itself, the others on the photo's other lines.
    const Needle& first = needles.front();
    std::string sql = first.folded ? "SELECT DISTINCT path FROM photo_texts WHERE instr(lower(text), ?) > 0"
                                   : "SELECT DISTINCT path FROM photo_texts WHERE instr(text, ?) > 0";
    sql += QM_OCR_CONFIDENT("confidence") QM_OCR_IN_LIBRARY("photo_texts.path");
    return collect_paths(*conn, std::move(sql), "photo_texts.path", {core::SqlValue(first.text)},
                         std::vector<Needle>(needles.begin() + 1, needles.end()), limit);
}

}  // namespace

std::vector<std::string_view> ocr_query_words(std::string_view keyword) {
    return core::split_unicode_whitespace(keyword);
}

bool line_holds_word(std::string_view line, std::string_view word, bool any_case) {
    if (!any_case) return line.find(word) != std::string_view::npos;
    return ascii_lower(line).find(ascii_lower(word)) != std::string::npos;
}

Result<std::vector<std::string>> search_ocr_paths(LibraryDatabase& db, std::string_view keyword, std::int64_t limit) {
    return ocr_paths(db, keyword, limit, Narrowing::candidates);
}

Result<std::vector<std::string>> search_ocr_line_paths(LibraryDatabase& db, std::string_view keyword,
                                                       std::int64_t limit) {
    return ocr_paths(db, keyword, limit, Narrowing::lines);
}

Result<std::vector<TextLine>> get_photo_text_lines(LibraryDatabase& db, std::string_view path) {
    auto conn = db.lock_connection();
    if (!conn) return std::unexpected(conn.error());
    auto stmt = core::Statement::prepare(*conn, "SELECT text, confidence FROM photo_texts WHERE path = ?1 ORDER BY rowid");
    if (!stmt) return std::unexpected(stmt.error());
    if (auto b = stmt->bind_text(1, path); !b) return std::unexpected(b.error());
    std::vector<TextLine> lines;
    auto walked = core::for_each_row(*stmt, [&](const core::Statement& row) -> Result<void> {
        auto text = row.column_text(0);
        if (!text) return std::unexpected(text.error());
        auto confidence = row.column_real(1);
        if (!confidence) return std::unexpected(confidence.error());
        lines.push_back(TextLine{std::move(*text), static_cast<float>(*confidence)});
        return {};
    });
    if (!walked) return std::unexpected(walked.error());
    return lines;
}

}  // namespace qm::db
