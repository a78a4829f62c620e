// sql_statement: the thin layer over SQLite's C interface that every SQL user shares (the library
// database in db/sql and the task queue's own file): prepared statements bound by position,
// strict column reads, one walk over a statement's rows, batch execution and transactions.
// Column reads are strict about the storage class (a NULL or another type is an error) but not
// about the bytes of a text: paths are file names, which on Linux need not be valid UTF-8.
// A step or batch that fails for a full disk answers the kind no_space (else io).
// Nothing here locks: callers hold their connection's lock (the library's lock_connection, the
// queue's mutex).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "platform/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace qm::core {

// A value bound to a "?" of a caller-built condition (null, integer, real, text or blob).
using SqlValue = std::variant<std::nullptr_t, std::int64_t, double, std::string, std::vector<std::uint8_t>>;

std::string sqlite_error_text(sqlite3* db);

class StatementCache;

class Statement {
public:
    Statement() = default;
    Statement(Statement&& other) noexcept : db_(other.db_), stmt_(other.stmt_), home_(other.home_) {
        other.stmt_ = nullptr;
    }
    Statement& operator=(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement();

    static Result<Statement> prepare(sqlite3* db, std::string_view sql);

    // Parameters are 1-based, as in "?1".
    Result<void> bind_text(int index, std::string_view text);
    Result<void> bind_int(int index, std::int64_t value);
    Result<void> bind_real(int index, double value);
    Result<void> bind_null(int index);
    Result<void> bind_value(int index, const SqlValue& value);
    int parameter_count() const;
    // SQLite's own verdict that running the statement writes nothing to the database file.
    bool read_only() const;
    int column_count() const;

    // true: a row is ready; false: the statement is done.
    Result<bool> step();
    // Steps a statement that returns no rows to its end.
    Result<void> run();
    // Column 0 of every remaining row as text, in row order (collect_rows of column_text(0)).
    Result<std::vector<std::string>> collect_texts();
    // Back to the start, bindings kept (the next run rebinds what it needs).
    void reset();

    // Columns are 0-based.
    Result<std::string> column_text(int col) const;
    // The same text in place: valid until the next step or reset, or a read of that column as another type.
    Result<std::string_view> column_text_view(int col) const;
    Result<std::optional<std::string>> column_opt_text(int col) const;
    Result<std::int64_t> column_int(int col) const;
    Result<std::int32_t> column_int32(int col) const;
    Result<std::optional<std::int64_t>> column_opt_int(int col) const;
    // Columns first.. side by side: texts.size() texts, then ints.size() 32-bit integers, each as
    // column_text_view and column_int32 read it (the same checks; the first failing column's
    // error), in one call: a reader of many rows pays the checks' bookkeeping once a row, not once
    // a column.
    Result<void> column_views(int first, std::span<std::string_view> texts, std::span<std::int32_t> ints = {}) const;
    // An INTEGER value is taken as its float value.
    Result<double> column_real(int col) const;
    Result<std::optional<double>> column_opt_real(int col) const;

private:
    friend class StatementCache;
    Statement(sqlite3* db, sqlite3_stmt* stmt, StatementCache* home = nullptr) : db_(db), stmt_(stmt), home_(home) {}
    std::unexpected<Error> type_error(int col, int found) const;
    void release();

    sqlite3* db_ = nullptr;
    sqlite3_stmt* stmt_ = nullptr;
    StatementCache* home_ = nullptr;  // set: dropping hands the statement back there, not finalized
};

// What a row handler answers: read on, or stop here (the rows after it are left unread).
enum class RowWalk { next, stop };

// Steps through every remaining row, handing each to on_row(const Statement&), which answers
// Result<void>, Result<RowWalk> or nothing. The first error, of a step or of the handler, ends the
// walk and is its answer: a busy or damaged file never passes for the end of the rows.
template <class OnRow>
Result<void> for_each_row(Statement& stmt, OnRow&& on_row) {
    using Answer = std::invoke_result_t<OnRow&, const Statement&>;
    while (true) {
        auto more = stmt.step();
        if (!more) return std::unexpected(more.error());
        if (!*more) return {};
        if constexpr (std::is_void_v<Answer>) {
            on_row(std::as_const(stmt));
        } else if constexpr (std::is_same_v<Answer, Result<void>>) {
            if (auto r = on_row(std::as_const(stmt)); !r) return r;
        } else {
            static_assert(std::is_same_v<Answer, Result<RowWalk>>, "a row handler answers Result<void> or Result<RowWalk>");
            auto r = on_row(std::as_const(stmt));
            if (!r) return std::unexpected(r.error());
            if (*r == RowWalk::stop) return {};
        }
    }
}

// Every remaining row read by read_row(const Statement&) -> Result<T>, in row order; whole or an error.
template <class ReadRow>
auto collect_rows(Statement& stmt, ReadRow&& read_row, std::size_t reserve = 0)
    -> Result<std::vector<typename std::invoke_result_t<ReadRow&, const Statement&>::value_type>> {
    std::vector<typename std::invoke_result_t<ReadRow&, const Statement&>::value_type> out;
    out.reserve(reserve);
    auto walked = for_each_row(stmt, [&](const Statement& s) -> Result<void> {
        auto row = read_row(s);
        if (!row) return std::unexpected(row.error());
        out.push_back(std::move(*row));
        return {};
    });
    if (!walked) return std::unexpected(walked.error());
    return out;
}

// The prepared statements of one connection kept for reuse, keyed by their exact text: the
// listings run a few fixed statements over and over, and preparing one costs as much as reading
// a page of rows. A statement taken from here is the caller's alone until dropped; dropped, it is
// reset (ending its read), its bindings cleared, and kept, unless its last step failed (then it is
// finalized, so a broken statement is never handed out twice). A text in use is prepared afresh
// for a second taker. Changes of the schema need nothing: SQLite prepares a kept statement again
// when it meets one. Like everything here it does not lock: the owner of the connection keeps it
// beside the connection, uses it under the connection's lock, and destroys it before closing.
class StatementCache {
public:
    explicit StatementCache(sqlite3* db, std::size_t capacity = 32) : db_(db), capacity_(capacity) {}
    StatementCache(const StatementCache&) = delete;
    StatementCache& operator=(const StatementCache&) = delete;
    ~StatementCache();  // none may be out

    // As Statement::prepare (the same checks and errors), from the kept ones when it can.
    Result<Statement> prepare(std::string_view sql);
    // Finalizes every idle statement and forgets those out (they are finalized when dropped).
    void clear();
    std::size_t kept() const { return entries_.size(); }

private:
    friend class Statement;
    struct Entry {
        std::string sql;
        sqlite3_stmt* stmt;
        bool out;
        std::uint64_t used;
    };
    void give_back(sqlite3_stmt* stmt);

    sqlite3* db_;
    std::size_t capacity_;
    std::vector<Entry> entries_;
    std::uint64_t clock_ = 0;
};

// Runs a script of statements separated by ";" (no parameters, rows ignored).
Result<void> exec_batch(sqlite3* db, std::string_view sql);

// Rows changed by the last INSERT, UPDATE or DELETE on the connection.
std::int64_t changes(sqlite3* db);

// An open transaction that rolls back when it is dropped without commit (rollback errors are
// ignored, so the shared connection never stays inside a transaction after a failure).
class Transaction {
public:
    // begin_sql: "BEGIN DEFERRED" (the default kind) or "BEGIN".
    static Result<Transaction> begin(sqlite3* db, std::string_view begin_sql = "BEGIN DEFERRED");
    Transaction(Transaction&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }
    Transaction& operator=(Transaction&&) = delete;
    Transaction(const Transaction&) = delete;
    ~Transaction();

    // A failed commit rolls back too.
    Result<void> commit();
    void rollback();

private:
    explicit Transaction(sqlite3* db) : db_(db) {}
    sqlite3* db_ = nullptr;
};

}  // namespace qm::core
