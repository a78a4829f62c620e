/*
 * Wraps SQLite statements, a cache of them, script execution and transactions so that failures
 * come back as Result values and handles are released by destructors. A Statement is prepared,
 * bound, stepped and read column by column; when dropped it is finalized, or handed back to the
 * StatementCache it came from. The cache and its statements share raw handles, so a cached
 * Statement must be dropped before its cache is destroyed. Transaction runs its commands through
 * exec_batch and rolls back unless commit succeeded.
 */
#include "core/sqlite/sql_statement.hpp"

#include <algorithm>
#include <cerrno>
#include <cassert>
#include <limits>

#include <sqlite3.h>

namespace qm::core {
namespace {

std::string_view type_name(int type) {
    switch (type) {
        case SQLITE_INTEGER: return "Integer";
        case SQLITE_FLOAT: return "Real";
        case SQLITE_TEXT: return "Text";
        case SQLITE_BLOB: return "Blob";
        default: return "Null";
    }
}

// A column's text in place (SQLITE_TEXT), or the storage class found instead, `out` untouched.
// One lock of the connection for a column's type and value: sqlite3_column_type, _text and
// _bytes each take the serialized connection's mutex, sqlite3_value_* take none, and the caller
// already holds the connection alone (its own lock) while it reads a row.
int text_at(sqlite3_stmt* stmt, int col, std::string_view& out) {
    // The value belongs to the statement's current row, so the view made from it does not own its
    // bytes. The text is fetched before its size because fetching may convert the encoding, and
    // the size must describe the converted bytes.
    sqlite3_value* v = sqlite3_column_value(stmt, col);
    const int type = sqlite3_value_type(v);
    if (type != SQLITE_TEXT) return type;
    const auto* bytes = reinterpret_cast<const char*>(sqlite3_value_text(v));
    out = bytes == nullptr ? std::string_view() : std::string_view(bytes, static_cast<std::size_t>(sqlite3_value_bytes(v)));
    return type;
}

// As text_at, for an integer (SQLITE_INTEGER).
int int_at(sqlite3_stmt* stmt, int col, std::int64_t& out) {
    sqlite3_value* v = sqlite3_column_value(stmt, col);
    const int type = sqlite3_value_type(v);
    if (type == SQLITE_INTEGER) out = sqlite3_value_int64(v);
    return type;
}

// Tested on the 64-bit value before it is narrowed, since a cast would silently change it:
// 2147483647 fits, 2147483648 does not.
bool fits_int32(std::int64_t v) {
    return v >= std::numeric_limits<std::int32_t>::min() && v <= std::numeric_limits<std::int32_t>::max();
}

std::unexpected<Error> range_error(std::int64_t value, int col) {
    return fail("Integer {} out of range at index {}", value, col);
}

// A full disk (or quota) is its own kind: the same write may land once there is room.
std::unexpected<Error> sqlite_failure(sqlite3* db, int rc, std::string text) {
    // The low byte of an extended result code is its primary code: SQLITE_IOERR_WRITE is 778, and
    // 778 & 0xff is 10, SQLITE_IOERR. An I/O error alone does not tell the cause, so the system
    // error is consulted for a full disk or an exhausted quota.
    const int primary = rc & 0xff;
    const int os = db != nullptr ? sqlite3_system_errno(db) : 0;
    const bool full = primary == SQLITE_FULL || (primary == SQLITE_IOERR && (os == ENOSPC || os == EDQUOT));
    return fail_text(full ? ErrorCode::no_space : ErrorCode::io, std::move(text));
}

}  // namespace

std::string sqlite_error_text(sqlite3* db) {
    if (db == nullptr) return "out of memory";
    // SQLite owns the message and may overwrite it on the next call on this connection, so it is
    // copied into a string here.
    return sqlite3_errmsg(db);
}

// The single place where a handle is given up. Clearing stmt_ makes a second call do nothing, and
// a moved-from Statement, whose stmt_ is null, passes through in the same way.
void Statement::release() {
    if (stmt_ == nullptr) return;
    if (home_ != nullptr) home_->give_back(stmt_);
    else sqlite3_finalize(stmt_);
    stmt_ = nullptr;
}

Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        // The statement held so far is released before its fields are overwritten, or its handle
        // would be lost. The self-assignment test keeps this from releasing the very statement
        // being moved.
        release();
        db_ = other.db_;
        stmt_ = other.stmt_;
        home_ = other.home_;
        other.stmt_ = nullptr;
    }
    return *this;
}

Statement::~Statement() { release(); }

Result<Statement> Statement::prepare(sqlite3* db, std::string_view sql) {
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    // The length is passed along, so sql need not end in a zero byte.
    if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt, &tail) != SQLITE_OK) {
        if (stmt != nullptr) sqlite3_finalize(stmt);
        return fail_text(sqlite_error_text(db));
    }
    // SQLite reports success with a null statement when the text holds only blanks or comments.
    if (stmt == nullptr) return fail_text("the statement is empty");
    // One statement per prepare: a second one would silently never run.
    for (const char* p = tail; p != nullptr && p < sql.data() + sql.size(); ++p) {
        // Only blanks and semicolons may follow the first statement. "SELECT 1; " passes, "SELECT
        // 1; SELECT 2" stops at the second S, and a comment after the semicolon is refused as
        // well.
        if (*p != ' ' && *p != '\n' && *p != '\t' && *p != '\r' && *p != ';') {
            sqlite3_finalize(stmt);
            return fail_text("Multiple statements provided");
        }
    }
    return Statement(db, stmt);
}

Result<void> Statement::bind_text(int index, std::string_view text) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the caller's buffer may go
    // away before the statement is stepped.
    if (sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8) != SQLITE_OK)
        return fail_text(sqlite_error_text(db_));
    return {};
}

Result<void> Statement::bind_int(int index, std::int64_t value) {
    if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) return fail_text(sqlite_error_text(db_));
    return {};
}

Result<void> Statement::bind_real(int index, double value) {
    if (sqlite3_bind_double(stmt_, index, value) != SQLITE_OK) return fail_text(sqlite_error_text(db_));
    return {};
}

Result<void> Statement::bind_null(int index) {
    if (sqlite3_bind_null(stmt_, index) != SQLITE_OK) return fail_text(sqlite_error_text(db_));
    return {};
}

Result<void> Statement::bind_value(int index, const SqlValue& value) {
    // std::visit picks the overload for the alternative the variant holds, and each forwards to
    // the matching bind method. Blobs have no such method and are bound here, copied like texts.
    struct Binder {
        Statement& s;
        int i;
        Result<void> operator()(std::nullptr_t) { return s.bind_null(i); }
        Result<void> operator()(std::int64_t v) { return s.bind_int(i, v); }
        Result<void> operator()(double v) { return s.bind_real(i, v); }
        Result<void> operator()(const std::string& v) { return s.bind_text(i, v); }
        Result<void> operator()(const std::vector<std::uint8_t>& v) {
            if (sqlite3_bind_blob64(s.stmt_, i, v.data(), v.size(), SQLITE_TRANSIENT) != SQLITE_OK)
                return fail_text(sqlite_error_text(s.db_));
            return {};
        }
    };
    return std::visit(Binder{*this, index}, value);
}

int Statement::parameter_count() const { return sqlite3_bind_parameter_count(stmt_); }
bool Statement::read_only() const { return sqlite3_stmt_readonly(stmt_) != 0; }
int Statement::column_count() const { return sqlite3_column_count(stmt_); }

Result<bool> Statement::step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    // Anything but a row or the end is an error, a busy database included, so callers cannot
    // mistake it for the end of the rows.
    return sqlite_failure(db_, rc, sqlite_error_text(db_));
}

Result<std::vector<std::string>> Statement::collect_texts() {
    return collect_rows(*this, [](const Statement& s) { return s.column_text(0); });
}

Result<void> Statement::run() {
    while (true) {
        auto more = step();
        if (!more) return std::unexpected(more.error());
        if (!*more) return {};
    }
}

// sqlite3_reset repeats the error of the last step, which step() has already answered, so its
// result is dropped.
void Statement::reset() { sqlite3_reset(stmt_); }

std::unexpected<Error> Statement::type_error(int col, int found) const {
    const char* name = sqlite3_column_name(stmt_, col);
    return fail("Invalid column type {} at index: {}, name: {}", type_name(found), col, name ? name : "");
}

Result<std::string_view> Statement::column_text_view(int col) const {
    std::string_view text;
    if (const int type = text_at(stmt_, col, text); type != SQLITE_TEXT) return type_error(col, type);
    return text;
}

Result<void> Statement::column_views(int first, std::span<std::string_view> texts,
                                     std::span<std::int32_t> ints) const {
    // col runs on from the texts into the integers: with first = 2, three texts and two integers,
    // columns 2 to 4 are read as text and 5 and 6 as integers. Outputs are filled as the walk
    // goes, so those before a failing column are already overwritten when the error returns.
    int col = first;
    for (std::string_view& out : texts) {
        if (const int type = text_at(stmt_, col, out); type != SQLITE_TEXT) return type_error(col, type);
        ++col;
    }
    for (std::int32_t& out : ints) {
        std::int64_t value = 0;
        if (const int type = int_at(stmt_, col, value); type != SQLITE_INTEGER) return type_error(col, type);
        if (!fits_int32(value)) return range_error(value, col);
        out = static_cast<std::int32_t>(value);
        ++col;
    }
    return {};
}

Result<std::string> Statement::column_text(int col) const {
    auto text = column_text_view(col);
    if (!text) return std::unexpected(text.error());
    // Copied out because the view ends with the next step, while the string may outlive the
    // statement.
    return std::string(*text);
}

Result<std::optional<std::string>> Statement::column_opt_text(int col) const {
    // NULL is sorted out first because column_text treats it as a type error; another non-text
    // type still fails.
    if (sqlite3_column_type(stmt_, col) == SQLITE_NULL) return std::optional<std::string>();
    auto text = column_text(col);
    if (!text) return std::unexpected(text.error());
    return std::optional<std::string>(std::move(*text));
}

Result<std::int64_t> Statement::column_int(int col) const {
    std::int64_t value = 0;
    if (const int type = int_at(stmt_, col, value); type != SQLITE_INTEGER) return type_error(col, type);
    return value;
}

Result<std::int32_t> Statement::column_int32(int col) const {
    auto value = column_int(col);
    if (!value) return std::unexpected(value.error());
    if (!fits_int32(*value)) return range_error(*value, col);
    return static_cast<std::int32_t>(*value);
}

Result<std::optional<std::int64_t>> Statement::column_opt_int(int col) const {
    if (sqlite3_column_type(stmt_, col) == SQLITE_NULL) return std::optional<std::int64_t>();
    auto value = column_int(col);
    if (!value) return std::unexpected(value.error());
    return std::optional<std::int64_t>(*value);
}

Result<double> Statement::column_real(int col) const {
    const int type = sqlite3_column_type(stmt_, col);
    if (type == SQLITE_FLOAT) return sqlite3_column_double(stmt_, col);
    // SQLite may hold a whole number such as 3 as an INTEGER where the column does not force REAL,
    // so both classes are accepted. Text, blobs and NULL are errors.
    if (type == SQLITE_INTEGER) return static_cast<double>(sqlite3_column_int64(stmt_, col));
    return type_error(col, type);
}

Result<std::optional<double>> Statement::column_opt_real(int col) const {
    if (sqlite3_column_type(stmt_, col) == SQLITE_NULL) return std::optional<double>();
    auto value = column_real(col);
    if (!value) return std::unexpected(value.error());
    return std::optional<double>(*value);
}

Result<Statement> StatementCache::prepare(std::string_view sql) {
    // entries_.size() stands for "no idle entry found". Statements that are out are passed over
    // both as matches and as candidates for eviction, because their callers still use the handles.
    std::size_t oldest = entries_.size();  // the least recently used idle entry
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        Entry& e = entries_[i];
        if (e.out) continue;
        if (e.sql == sql) {
            e.out = true;
            e.used = ++clock_;
            return Statement(db_, e.stmt, this);
        }
        if (oldest == entries_.size() || e.used < entries_[oldest].used) oldest = i;
    }
    // Prepared before anything is evicted, so a text that fails to prepare costs the cache
    // nothing.
    auto fresh = Statement::prepare(db_, sql);
    if (!fresh) return fresh;
    if (entries_.size() >= capacity_) {
        // With home_ left null, the statement is finalized when dropped. With a capacity of 32 and
        // all 32 out, the 33rd goes this way; a capacity of 0 keeps nothing at all.
        if (oldest == entries_.size()) return fresh;  // every kept one is out: this one is not kept
        sqlite3_finalize(entries_[oldest].stmt);
        // Order in entries_ carries no meaning, as age is kept in used, so the evicted entry is
        // swapped to the end and popped.
        std::swap(entries_[oldest], entries_.back());
        entries_.pop_back();
    }
    // The entry goes in before home_ is set: should the insertion throw, fresh still owns the
    // handle alone and finalizes it.
    entries_.push_back(Entry{std::string(sql), fresh->stmt_, true, ++clock_});
    fresh->home_ = this;
    return fresh;
}

void StatementCache::give_back(sqlite3_stmt* stmt) {
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        if (entries_[i].stmt != stmt) continue;
        // sqlite3_reset answers an error when the statement's last step failed; such a statement
        // leaves the cache here.
        if (sqlite3_reset(stmt) != SQLITE_OK) {
            sqlite3_finalize(stmt);
            std::swap(entries_[i], entries_.back());
            entries_.pop_back();
            return;
        }
        // A reset keeps the bindings, so they are cleared separately: the next taker must not
        // inherit values, and SQLite's copies of texts and blobs are released.
        sqlite3_clear_bindings(stmt);
        entries_[i].out = false;
        return;
    }
    sqlite3_finalize(stmt);  // dropped from the cache while out (clear): finalized as any other
}

StatementCache::~StatementCache() {
    // A Statement still out would call give_back on a destroyed cache when dropped. The assertion
    // vanishes in builds with NDEBUG, so callers must keep this order themselves.
    assert(std::none_of(entries_.begin(), entries_.end(), [](const Entry& e) { return e.out; }) &&
           "a statement outlived its connection's cache");
    clear();
}

void StatementCache::clear() {
    // The predicate finalizes idle handles as it goes and answers true for every entry, which
    // empties the list.
    std::erase_if(entries_, [](const Entry& e) {
        if (!e.out) sqlite3_finalize(e.stmt);
        return true;
    });
}

Result<void> exec_batch(sqlite3* db, std::string_view sql) {
    // sqlite3_exec needs a zero-terminated string, which a string_view does not promise.
    const std::string script(sql);
    char* message = nullptr;
    // Execution stops at the first failing statement; outside a transaction, the ones before it
    // keep their effect.
    if (const int rc = sqlite3_exec(db, script.c_str(), nullptr, nullptr, &message); rc != SQLITE_OK) {
        std::string text = message != nullptr ? message : sqlite_error_text(db);
        // The message was allocated by SQLite and must go back through sqlite3_free, after its
        // text is copied; a null pointer is accepted.
        sqlite3_free(message);
        return sqlite_failure(db, rc, std::move(text));
    }
    return {};
}

std::int64_t changes(sqlite3* db) { return sqlite3_changes64(db); }

Result<Transaction> Transaction::begin(sqlite3* db, std::string_view begin_sql) {
    // The object exists only once BEGIN has succeeded, so a failed begin leaves nothing to roll
    // back.
    if (auto begun = exec_batch(db, begin_sql); !begun) return std::unexpected(begun.error());
    return Transaction(db);
}

Transaction::~Transaction() { rollback(); }

Result<void> Transaction::commit() {
    if (db_ == nullptr) return fail_text("no transaction is open");
    auto committed = exec_batch(db_, "COMMIT");
    if (!committed) {
        // The commit's error was captured as text beforehand, so the ROLLBACK cannot replace the
        // message the caller gets.
        rollback();
        return committed;
    }
    // Marks the transaction as closed: the destructor then does nothing, and a second commit is
    // answered with an error.
    db_ = nullptr;
    return {};
}

void Transaction::rollback() {
    if (db_ == nullptr) return;
    // After a failed COMMIT SQLite may already have ended the transaction itself.
    if (sqlite3_get_autocommit(db_) == 0) (void)exec_batch(db_, "ROLLBACK");
    db_ = nullptr;
}

}  // namespace qm::core
