#include "db/search_suggestions.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <unordered_set>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "core/log/logger.hpp"
#include "core/unicode_text.hpp"
#include "core/sqlite/sql_statement.hpp"
#include "db/fts_tokens.hpp"
#include "db/ocr_rows.hpp"

namespace qm::db {
namespace {

constexpr std::string_view kLog = "quillmere_lib::db::search_suggestions";
constexpr std::size_t kMaxContentChars = 20;

// Characters (scalar values); each invalid byte sequence counts as one.
std::size_t char_count(std::string_view text) {
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto n = static_cast<std::int32_t>(std::min<std::size_t>(text.size(), INT32_MAX));
    std::size_t count = 0;
    for (std::int32_t i = 0; i < n; ++count) {
        UChar32 c = 0;
        U8_NEXT(s, i, n, c);
    }
    return count;
}

std::string without(std::string_view text, std::string_view dropped) {
    std::string out;
    out.reserve(text.size());
    for (char c : text)
        if (dropped.find(c) == std::string_view::npos) out.push_back(c);
    return out;
}

// One grouped source (history or tags): text and count of each row, in result order.
Result<void> grouped(sqlite3* conn, std::string_view sql, const std::vector<core::SqlValue>& params, std::string_view source,
                     std::vector<BehaviorSuggestion>& out) {
    auto stmt = core::Statement::prepare(conn, sql);
    if (!stmt) return std::unexpected(stmt.error());
    for (std::size_t i = 0; i < params.size(); ++i)
        if (auto b = stmt->bind_value(static_cast<int>(i + 1), params[i]); !b) return b;
    const std::size_t before = out.size();
    return core::for_each_row(*stmt, [&](const core::Statement& row) -> Result<void> {
        auto text = row.column_text(0);
        if (!text) return std::unexpected(text.error());
        auto n = row.column_int(1);
        if (!n) return std::unexpected(n.error());
        // A tag named like a past search is shown once, as the search.
        const bool listed = std::any_of(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(before),
                                        [&](const BehaviorSuggestion& s) { return s.text == *text; });
        if (!listed) out.push_back(BehaviorSuggestion{std::move(*text), std::string(source), *n});
        return {};
    });
}

// Short recognised lines that contain the prefix as typed (case-sensitive). The index holds the
// photos' token text, not their lines: it finds the photos (the prefix's own tokens as one
// phrase, as the text search meets it), and their stored lines are what is suggested.
Result<void> content(sqlite3* conn, std::string_view prefix, std::size_t cap, std::vector<BehaviorSuggestion>& out) {
    const std::string tokens = fts_tokens(prefix);
    if (tokens.empty()) return {};  // nothing the index could find (a lone ideograph, punctuation)
    auto stmt = core::Statement::prepare(
        conn,
        "SELECT t.text FROM (SELECT path, rowid AS r FROM photo_texts_fts WHERE photo_texts_fts MATCH ?1"
        QM_OCR_IN_LIBRARY("photo_texts_fts.path") " LIMIT 200) f "
        "JOIN photo_texts t ON t.path = f.path WHERE 1" QM_OCR_CONFIDENT("t.confidence") " ORDER BY f.r, t.rowid");
    if (!stmt) return std::unexpected(stmt.error());
    // Token text is letters, digits and ideographs only: nothing in it is read as query syntax.
    if (auto b = stmt->bind_text(1, "\"" + tokens + "\""); !b) return b;
    const std::size_t prefix_chars = char_count(prefix);
    std::unordered_set<std::string> seen;
    // The test follows each piece, so the first piece of the first line is always looked at.
    return core::for_each_row(*stmt, [&](const core::Statement& row) -> Result<core::RowWalk> {
        auto text = row.column_text(0);
        if (!text) return std::unexpected(text.error());
        std::string_view rest = *text;
        while (true) {
            const std::size_t cut = rest.find('\n');
            const std::string_view piece = core::trim_unicode_whitespace(rest.substr(0, cut));
            const std::size_t chars = char_count(piece);
            if (chars <= kMaxContentChars && chars >= prefix_chars && piece.find(prefix) != std::string_view::npos &&
                seen.emplace(piece).second)
                out.push_back(BehaviorSuggestion{std::string(piece), "content", 0});
            if (out.size() >= cap) return core::RowWalk::stop;
            if (cut == std::string_view::npos) break;
            rest.remove_prefix(cut + 1);
        }
        return core::RowWalk::next;
    });
}

std::int64_t now_millis() {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    return std::max<std::int64_t>(ms, 0);
}

}  // namespace

Result<std::vector<BehaviorSuggestion>> search_suggestions(LibraryDatabase& db, std::string_view prefix,
                                                           std::uint64_t limit, std::int64_t now_ms) {
    const std::string_view trimmed = core::trim_unicode_whitespace(prefix);
    const std::string pattern = trimmed.empty() ? std::string("%") : "%" + without(trimmed, "%_") + "%";
    const std::int64_t bound_limit =
        static_cast<std::int64_t>(std::min<std::uint64_t>(limit, std::numeric_limits<std::int64_t>::max()));
    const std::size_t cap = limit > std::numeric_limits<std::size_t>::max() / 3 ? std::numeric_limits<std::size_t>::max()
                                                                                 : static_cast<std::size_t>(limit) * 3;
    const std::int64_t since = std::max<std::int64_t>(now_ms, 0) - kSuggestionHistoryMs;

    auto conn = db.lock_connection();
    if (!conn) return std::unexpected(conn.error());
    std::vector<BehaviorSuggestion> out;
    auto history = grouped(*conn,
                           "SELECT target, COUNT(*) n FROM behavior_events\n"
                           "                     WHERE event='search_query' AND ts >= ?1 AND target LIKE ?2\n"
                           "                     GROUP BY target ORDER BY n DESC LIMIT ?3",
                           {core::SqlValue(since), core::SqlValue(pattern), core::SqlValue(bound_limit)}, "history", out);
    if (!history) return std::unexpected(history.error());
    auto tags = grouped(*conn,
                        "SELECT name, COUNT(*) n FROM tags WHERE name LIKE ?1\n"
                        "                     GROUP BY name ORDER BY n DESC LIMIT ?2",
                        {core::SqlValue(pattern), core::SqlValue(bound_limit)}, "tag", out);
    if (!tags) return std::unexpected(tags.error());
    if (trimmed.empty()) return out;

    const std::size_t listed = out.size();
    if (auto found = content(*conn, trimmed, cap, out); !found) {
        // The past searches and tags are worth showing on their own.
        log::warn(kLog, "[Suggest] recognised-text suggestions skipped: {}", found.error().message);
        out.resize(listed);
    }
    return out;
}

Result<std::vector<BehaviorSuggestion>> search_suggestions(LibraryDatabase& db, std::string_view prefix,
                                                           std::uint64_t limit) {
    return search_suggestions(db, prefix, limit, now_millis());
}

}  // namespace qm::db
