#include "db/ocr_queries.hpp"

#include <algorithm>
#include <utility>

#include "core/unicode_text.hpp"
#include "db/fts_tokens.hpp"
#include "db/ocr_rows.hpp"
#include "core/sql_statement.hpp"

namespace qm::db {
namespace {

// ?3, when the statement has it, is the keyword a line must hold as typed.
Result<std::vector<std::string>> collect_paths(sqlite3* db, std::string_view sql, std::string_view pattern,
                                               std::int64_t limit, std::string_view keyword) {
    auto stmt = core::Statement::prepare(db, sql);
    if (!stmt) return std::unexpected(stmt.error());
    if (auto b = stmt->bind_text(1, pattern); !b) return std::unexpected(b.error());
    if (auto b = stmt->bind_int(2, limit); !b) return std::unexpected(b.error());
    if (stmt->parameter_count() >= 3)
        if (auto b = stmt->bind_text(3, keyword); !b) return std::unexpected(b.error());
    return stmt->collect_texts();
}

struct OcrPathQueries {
    const char* indexed;
    const char* substring;
};

// The index and LIKE only narrow by words and ignore letter case; with the line test every photo
// the limit lets through holds the keyword, so near misses never take the places of hits.
// Each query keeps to library photos.
constexpr OcrPathQueries kCandidateQueries{
    "SELECT DISTINCT path FROM photo_texts_fts WHERE photo_texts_fts MATCH ?1" QM_OCR_IN_LIBRARY("photo_texts_fts.path")
    " LIMIT ?2",
    "SELECT DISTINCT path FROM photo_texts WHERE text LIKE ?1" QM_OCR_IN_LIBRARY("photo_texts.path") " LIMIT ?2"};
constexpr OcrPathQueries kLineQueries{
    "SELECT DISTINCT photo_texts_fts.path FROM photo_texts_fts JOIN photo_texts t ON t.path = photo_texts_fts.path "
    "WHERE photo_texts_fts MATCH ?1 AND instr(t.text, ?3) > 0" QM_OCR_IN_LIBRARY("t.path") " LIMIT ?2",
    // The line test alone: LIKE would only repeat it loosely, and refuses a pattern past 50,000 bytes.
    "SELECT DISTINCT path FROM photo_texts WHERE instr(text, ?3) > 0" QM_OCR_IN_LIBRARY("photo_texts.path")
    " LIMIT ?2"};

Result<std::vector<std::string>> ocr_paths(LibraryDatabase& db, std::string_view keyword, std::int64_t limit,
                                           const OcrPathQueries& queries) {
    const std::string_view trimmed = core::trim_unicode_whitespace(keyword);
    if (trimmed.empty()) return std::vector<std::string>();
    // SQLite reads a negative LIMIT as "no limit".
    limit = std::max<std::int64_t>(limit, 0);
    auto conn = db.lock_connection();
    if (!conn) return std::unexpected(conn.error());
    const std::string tokens = fts_tokens(trimmed);
    if (!tokens.empty()) {
        // One phrase: the tokens must stand next to each other, in order. The token text is
        // letters, digits and ideographs only, so it cannot close the quotes.
        const std::string phrase = "\"" + tokens + "\"";
        auto found = collect_paths(*conn, queries.indexed, phrase, limit, trimmed);
        if (found) return found;
    }
    const std::string pattern = "%" + std::string(trimmed) + "%";
    return collect_paths(*conn, queries.substring, pattern, limit, trimmed);
}

}  // namespace

Result<std::vector<std::string>> search_ocr_paths(LibraryDatabase& db, std::string_view keyword, std::int64_t limit) {
    return ocr_paths(db, keyword, limit, kCandidateQueries);
}

Result<std::vector<std::string>> search_ocr_line_paths(LibraryDatabase& db, std::string_view keyword,
                                                       std::int64_t limit) {
    return ocr_paths(db, keyword, limit, kLineQueries);
}

Result<std::vector<TextLine>> get_photo_text_lines(LibraryDatabase& db, std::string_view path) {
    auto conn = db.lock_connection();
    if (!conn) return std::unexpected(conn.error());
    auto stmt = core::Statement::prepare(*conn, "SELECT text, confidence FROM photo_texts WHERE path = ?1 ORDER BY rowid");
    if (!stmt) return std::unexpected(stmt.error());
    if (auto b = stmt->bind_text(1, path); !b) return std::unexpected(b.error());
    std::vector<TextLine> lines;
    while (true) {
        auto more = stmt->step();
        if (!more) return std::unexpected(more.error());
        if (!*more) return lines;
        auto text = stmt->column_text(0);
        if (!text) return std::unexpected(text.error());
        auto confidence = stmt->column_real(1);
        if (!confidence) return std::unexpected(confidence.error());
        lines.push_back(TextLine{std::move(*text), static_cast<float>(*confidence)});
    }
}

}  // namespace qm::db
