// library_database: the library database photo_db.sqlite behind one connection and one lock.
//
// LibraryDatabase::open applies the connection settings (WAL, synchronous NORMAL, 5 s busy time-out,
// memory temp store, 64 MiB cache, no memory map), runs the schema migrations (each version in a
// transaction of its own) and refills an empty full-text index. The connection is opened in
// serialized mode (SQLITE_OPEN_FULLMUTEX) and sits behind lock_connection as well: every SQL method
// holds the guard for its whole run, and no statement outlives the guard it was prepared under
// (a finalize outside the lock corrupted the heap once; SQLite's own mutex is the second guard). A holder that unwinds by an exception poisons the lock for good; every later
// lock_connection then fails.
// A WAL library has a second, read-only connection behind a lock of its own (lock_reader), under
// the same rules: a read there sees the last committed state and never waits for a batch write
// that holds the main connection (the window's listings while the library is indexed). Neither
// maps the file: a mapping keeps every page read through it resident (half a gigabyte at a
// million photos, once more for each connection that maps it); a library opened read-only, with
// its one connection, maps it.
// A third, read-only connection (lock_scanner) takes the passes over every row (the library's
// summaries): they wait for neither of the others, and read through the page cache (no memory
// map, a small cache), so that a pass over a million rows adds nothing to the resident memory.
//
// read_db is the process-wide instance: set once by init_read_db, never replaced or closed.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/sqlite/sql_statement.hpp"
#include "db/sql/schema.hpp"
#include "platform/error.hpp"

struct sqlite3;

namespace qm::db {

class LibraryDatabase {
    // One SQLite connection, its statements and the lock every use of it holds.
    struct Handle {
        explicit Handle(sqlite3* raw) : db(raw), statements(raw) {}
        ~Handle();  // empties the statement cache, then closes the connection
        Handle(const Handle&) = delete;
        Handle& operator=(const Handle&) = delete;
        sqlite3* db;
        core::StatementCache statements;  // guarded by mutex
        std::mutex mutex;
        bool poisoned = false;  // guarded by mutex; never cleared
    };

public:
    // Exclusive use of the connection until it is dropped.
    class Connection {
    public:
        Connection(Connection&& other) noexcept;
        Connection& operator=(Connection&&) = delete;
        Connection(const Connection&) = delete;
        ~Connection();
        sqlite3* get() const { return handle_->db; }
        operator sqlite3*() const { return handle_->db; }  // NOLINT: the guard stands for the handle
        // A statement of this connection's statement cache (core::StatementCache): for the fixed
        // texts that answer often. Drop it before the guard, as every statement.
        Result<core::Statement> prepare_cached(std::string_view sql) const { return handle_->statements.prepare(sql); }

    private:
        friend class LibraryDatabase;
        explicit Connection(Handle* handle);
        Handle* handle_;
        std::unique_lock<std::mutex> lock_;
        int exceptions_at_start_;
    };

    static Result<std::unique_ptr<LibraryDatabase>> open(const std::filesystem::path& path);
    // The same with another migration list (tests of the runner).
    static Result<std::unique_ptr<LibraryDatabase>> open(const std::filesystem::path& path,
                                                      std::span<const Migration> migrations);
    ~LibraryDatabase();
    LibraryDatabase(const LibraryDatabase&) = delete;
    LibraryDatabase& operator=(const LibraryDatabase&) = delete;

    Result<Connection> lock_connection();
    // The read-only connection for a read that needs no write of its own to be seen before it
    // commits; the main connection when there is none (not WAL, or it could not be opened).
    // Writes through it fail. Never take lock_connection while holding it (nor the reverse).
    Result<Connection> lock_reader();
    bool has_reader() const { return reader_ != nullptr; }
    // The read-only connection for whole-library passes; the reader (or the main connection)
    // when there is none. Never held together with one of the others.
    Result<Connection> lock_scanner();

    Result<std::optional<std::string>> get_kv(std::string_view key);
    Result<void> set_kv(std::string_view key, std::string_view value);

    const std::filesystem::path& path() const { return path_; }
    // Opened read-only (the folder or file cannot be written): every write fails with SQLite's
    // "attempt to write a readonly database"; nothing is migrated.
    bool read_only() const { return read_only_; }

private:
    static Result<std::unique_ptr<LibraryDatabase>> open_writable(const std::filesystem::path& path,
                                                                  std::span<const Migration> migrations);
    static Result<std::unique_ptr<LibraryDatabase>> open_read_only(const std::filesystem::path& path,
                                                                   std::span<const Migration> migrations,
                                                                   std::string_view query);
    LibraryDatabase(sqlite3* db, std::filesystem::path path);
    void open_reader();
    static Result<Connection> lock(Handle& handle);

    std::unique_ptr<Handle> main_;
    std::unique_ptr<Handle> reader_;  // null: reads take the main connection
    std::unique_ptr<Handle> scanner_;  // null: passes take the reader
    std::filesystem::path path_;
    bool read_only_ = false;
};

// The text a poisoned lock carries inside its error.
inline constexpr std::string_view kPoisonedLockText = "poisoned lock: another task failed inside";

// The shared instance, or null before the first successful init_read_db. Never blocks.
LibraryDatabase* read_db();
// Opens path into read_db unless it is set; a failed open leaves it unset for a later try.
Result<void> init_read_db(const std::filesystem::path& path);
// Waits (checking every 50 ms) until read_db is set.
Result<LibraryDatabase*> wait_read_db(std::chrono::milliseconds timeout);

}  // namespace qm::db
