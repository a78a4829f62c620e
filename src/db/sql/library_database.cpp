#include "db/sql/library_database.hpp"

#include <atomic>
#include <exception>
#include <thread>

#include <sqlite3.h>

#include "core/log/logger.hpp"
#include "db/fts_tokens.hpp"
#include "core/sqlite/sql_statement.hpp"

namespace qm::db {
namespace {

constexpr std::string_view kLog = "quillmere_lib::db::relational_db";

// recursive_triggers: a row that INSERT OR REPLACE removes then fires the delete trigger of the
// day counts, as every other removal does. No memory map: the main connection writes and reads
// little (the window's reads take the reader, the passes the scanner).
constexpr std::string_view kSettings =
    "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA busy_timeout=5000; "
    "PRAGMA temp_store=MEMORY; PRAGMA cache_size=-65536; PRAGMA mmap_size=0; PRAGMA recursive_triggers=ON;";
// A library's that cannot be written (its one connection; the journal mode stays as the file has
// it). mmap_size (SQLite's own ceiling, 2 GB): the whole file of a large library is read through
// the mapping, so a search's lookups of its hits' rows, spread over the file, cost no read call
// and no page copy each.
constexpr std::string_view kReadOnlySettings =
    "PRAGMA busy_timeout=5000; PRAGMA temp_store=MEMORY; PRAGMA cache_size=-65536; PRAGMA mmap_size=2147418112; "
    "PRAGMA recursive_triggers=ON;";
// The reader's: the window's reads (pages of the grid, a search's hits, the filters' matches)
// come through its page cache. A mapping would keep every page the window ever read resident, in
// each connection that maps the file: half a gigabyte at a million photos.
constexpr std::string_view kReaderSettings =
    "PRAGMA busy_timeout=5000; PRAGMA temp_store=MEMORY; PRAGMA cache_size=-65536; PRAGMA mmap_size=0; "
    "PRAGMA recursive_triggers=ON;";
// The scanner's: each page a pass reads once comes through the page cache, not a mapping.
constexpr std::string_view kScannerSettings =
    "PRAGMA busy_timeout=5000; PRAGMA temp_store=MEMORY; PRAGMA cache_size=-8192; PRAGMA mmap_size=0;";

Result<std::int32_t> read_user_version(sqlite3* db) {
    auto stmt = core::Statement::prepare(db, "PRAGMA user_version");
    if (!stmt) return std::unexpected(stmt.error());
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return fail_text("Query returned no rows");
    return stmt->column_int32(0);
}

Result<void> run_migrations(sqlite3* db, std::int32_t current, std::span<const Migration> migrations) {
    for (const Migration& m : migrations) {
        if (m.version <= current) continue;
        if (auto begun = core::exec_batch(db, "BEGIN;"); !begun)
            return fail("数据库升级失败(v{}): {}", m.version, begun.error().message);
        auto applied = core::exec_batch(db, m.script);
        if (applied) applied = core::exec_batch(db, fmt::format("PRAGMA user_version = {};", m.version));
        if (applied) applied = core::exec_batch(db, "COMMIT;");
        if (!applied) {
            (void)core::exec_batch(db, "ROLLBACK;");
            return fail("数据库升级到 v{} 失败: {}", m.version, applied.error().message);
        }
    }
    return {};
}

std::optional<std::int64_t> count_query(sqlite3* db, std::string_view sql) {
    auto stmt = core::Statement::prepare(db, sql);
    if (!stmt) return std::nullopt;
    auto row = stmt->step();
    if (!row || !*row) return std::nullopt;
    auto n = stmt->column_int(0);
    if (!n) return std::nullopt;
    return *n;
}

Result<void> refill_fts(sqlite3* db) {
    const auto indexed = count_query(db, "SELECT COUNT(*) FROM photo_texts_fts");
    const auto texts = count_query(db, "SELECT COUNT(DISTINCT path) FROM photo_texts");
    if (!texts || *texts == 0 || (indexed && *indexed > 0)) return {};

    auto run = [&]() -> Result<std::int64_t> {
        auto select = core::Statement::prepare(db, "SELECT path, text FROM photo_texts WHERE text <> '' ORDER BY path");
        if (!select) return std::unexpected(select.error());
        auto tx = core::Transaction::begin(db);
        if (!tx) return std::unexpected(tx.error());
        auto insert = core::Statement::prepare(db, "INSERT INTO photo_texts_fts (path, content) VALUES (?1, ?2)");
        if (!insert) return std::unexpected(insert.error());
        std::int64_t inserted = 0;
        std::optional<std::string> group_path;
        std::string joined;
        auto flush = [&]() -> Result<void> {
            if (!group_path) return {};
            const std::string content = fts_tokens(joined);
            if (content.empty()) return {};
            insert->reset();
            if (auto b = insert->bind_text(1, *group_path); !b) return b;
            if (auto b = insert->bind_text(2, content); !b) return b;
            if (auto r = insert->run(); !r) return r;
            ++inserted;
            return {};
        };
        auto walked = core::for_each_row(*select, [&](const core::Statement& row) -> Result<void> {
            auto path = row.column_text(0);
            if (!path) return std::unexpected(path.error());
            auto text = row.column_text(1);
            if (!text) return std::unexpected(text.error());
            if (group_path && *group_path == *path) {
                joined.push_back(' ');
                joined += *text;
                return {};
            }
            if (auto f = flush(); !f) return std::unexpected(f.error());
            group_path = std::move(*path);
            joined = std::move(*text);
            return {};
        });
        if (!walked) return std::unexpected(walked.error());
        if (auto f = flush(); !f) return std::unexpected(f.error());
        if (auto c = tx->commit(); !c) return std::unexpected(c.error());
        return inserted;
    };
    auto inserted = run();
    if (!inserted) return fail("OCR 索引回填失败: {}", inserted.error().message);
    log::info(kLog, "[RelationalDb] full-text index refilled: {} photos", *inserted);
    return {};
}

// A removal that a crash cut short is finished before anything reads the photos: the vectors of
// those photos are then owned by no row, so the vector store opens them dead.
Result<void> finish_photo_removals(sqlite3* db) {
    const auto pending = count_query(db, "SELECT COUNT(*) FROM photo_removals");
    if (!pending || *pending == 0) return {};
    auto tx = core::Transaction::begin(db, "BEGIN IMMEDIATE");
    if (!tx) return std::unexpected(tx.error());
    auto removed = core::exec_batch(db, "DELETE FROM photos WHERE path IN (SELECT path FROM photo_removals); "
                                        "DELETE FROM photo_removals;");
    if (!removed) return removed;
    if (auto c = tx->commit(); !c) return c;
    log::info(kLog, "[RelationalDb] 完成上次中断的移除：{} 条待移除记录", *pending);
    return {};
}

std::atomic<LibraryDatabase*> g_read_db{nullptr};
std::mutex g_init_mutex;

}  // namespace

LibraryDatabase::Handle::~Handle() {
    statements.clear();
    sqlite3_close_v2(db);
}

LibraryDatabase::Connection::Connection(Handle* handle)
    : handle_(handle), lock_(handle->mutex), exceptions_at_start_(std::uncaught_exceptions()) {}

LibraryDatabase::Connection::Connection(Connection&& other) noexcept
    : handle_(other.handle_), lock_(std::move(other.lock_)), exceptions_at_start_(other.exceptions_at_start_) {}

LibraryDatabase::Connection::~Connection() {
    // Unwinding through a holder means a method died half-way: the connection may be inside
    // a transaction nobody will end, so nobody may use it again.
    if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_at_start_) handle_->poisoned = true;
}

LibraryDatabase::LibraryDatabase(sqlite3* db, std::filesystem::path path)
    : main_(std::make_unique<Handle>(db)), path_(std::move(path)) {}

Result<std::unique_ptr<LibraryDatabase>> LibraryDatabase::open(const std::filesystem::path& path) {
    return open(path, schema_migrations());
}

Result<std::unique_ptr<LibraryDatabase>> LibraryDatabase::open(const std::filesystem::path& path,
                                                         std::span<const Migration> migrations) {
    auto writable = open_writable(path, migrations);
    if (writable) return writable;
    // A data folder that cannot be written (a backup mounted read-only, a full quota) is still
    // browsed and searched. A WAL library whose -shm file cannot be made opens immutable.
    for (std::string_view query : {"mode=ro", "immutable=1"}) {
        auto read_only = open_read_only(path, migrations, query);
        if (!read_only) continue;
        log::warn(kLog, "[RelationalDb] {} 只能只读打开（{}）：可以搜索和浏览，写入将被拒绝", path.string(),
                  writable.error().message);
        return read_only;
    }
    return writable;
}

Result<std::unique_ptr<LibraryDatabase>> LibraryDatabase::open_read_only(const std::filesystem::path& path,
                                                                  std::span<const Migration> migrations,
                                                                  std::string_view query) {
    std::string uri = "file:";
    for (const char c : path.string()) {
        if (c == '%' || c == '?' || c == '#') uri += fmt::format("%{:02x}", static_cast<unsigned char>(c));
        else uri += c;
    }
    uri += "?";
    uri += query;
    sqlite3* raw = nullptr;
    if (sqlite3_open_v2(uri.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_FULLMUTEX, nullptr) !=
        SQLITE_OK) {
        const std::string text = core::sqlite_error_text(raw);
        sqlite3_close(raw);
        return fail("无法打开数据库 ({}): {}", path.string(), text);
    }
    std::unique_ptr<LibraryDatabase> db(new LibraryDatabase(raw, path));
    db->read_only_ = true;
    if (auto set = core::exec_batch(raw, kReadOnlySettings); !set) return fail("数据库配置失败: {}", set.error().message);
    auto version = read_user_version(raw);
    if (!version) return fail("读取 schema 版本失败: {}", version.error().message);
    if (!migrations.empty() && *version < migrations.back().version)
        return fail("数据库只读，无法升级到 v{}", migrations.back().version);
    return db;
}

Result<std::unique_ptr<LibraryDatabase>> LibraryDatabase::open_writable(const std::filesystem::path& path,
                                                                 std::span<const Migration> migrations) {
    sqlite3* raw = nullptr;
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_FULLMUTEX;
    if (sqlite3_open_v2(path.c_str(), &raw, flags, nullptr) != SQLITE_OK) {
        const std::string text = core::sqlite_error_text(raw);
        sqlite3_close(raw);
        return fail("无法打开数据库 ({}): {}", path.string(), text);
    }
    std::unique_ptr<LibraryDatabase> db(new LibraryDatabase(raw, path));
    if (auto set = core::exec_batch(raw, kSettings); !set) return fail("数据库配置失败: {}", set.error().message);
    auto version = read_user_version(raw);
    if (!version) return fail("读取 schema 版本失败: {}", version.error().message);
    if (auto migrated = run_migrations(raw, *version, migrations); !migrated) return std::unexpected(migrated.error());
    if (!migrations.empty() && *version < migrations.back().version)
        log::info(kLog, "[RelationalDb] schema v{} -> v{}", *version, migrations.back().version);
    // Not fatal: a library that cannot be written (a read-only data folder) is still read.
    if (auto finished = finish_photo_removals(raw); !finished)
        log::warn(kLog, "[RelationalDb] 完成中断的移除失败: {}", finished.error().message);
    if (auto refilled = refill_fts(raw); !refilled) return std::unexpected(refilled.error());
    db->open_reader();
    return db;
}

void LibraryDatabase::open_reader() {
    // Only WAL lets a reader go on beside a writer; in any other mode it would wait (or fail busy).
    auto mode = core::Statement::prepare(main_->db, "PRAGMA journal_mode");
    if (!mode) return;
    auto row = mode->step();
    if (!row || !*row) return;
    auto text = mode->column_text(0);
    if (!text || *text != "wal") return;
    const auto open = [this](std::string_view settings) -> std::unique_ptr<Handle> {
        sqlite3* raw = nullptr;
        if (sqlite3_open_v2(path_.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_FULLMUTEX,
                            nullptr) != SQLITE_OK) {
            log::debug(kLog, "[RelationalDb] no read connection: {}", core::sqlite_error_text(raw));
            sqlite3_close(raw);
            return nullptr;
        }
        auto handle = std::make_unique<Handle>(raw);
        if (auto set = core::exec_batch(raw, settings); !set) {
            log::debug(kLog, "[RelationalDb] no read connection: {}", set.error().message);
            return nullptr;
        }
        return handle;
    };
    reader_ = open(kReaderSettings);
    if (reader_) scanner_ = open(kScannerSettings);
}

LibraryDatabase::~LibraryDatabase() = default;

Result<LibraryDatabase::Connection> LibraryDatabase::lock(Handle& handle) {
    Connection guard(&handle);
    if (handle.poisoned) {
        guard.lock_.unlock();
        return fail("SQLite 连接锁竞争（可能死锁）: {}", kPoisonedLockText);
    }
    return guard;
}

Result<LibraryDatabase::Connection> LibraryDatabase::lock_connection() { return lock(*main_); }

Result<LibraryDatabase::Connection> LibraryDatabase::lock_reader() { return lock(reader_ ? *reader_ : *main_); }

Result<LibraryDatabase::Connection> LibraryDatabase::lock_scanner() { return scanner_ ? lock(*scanner_) : lock_reader(); }

Result<std::optional<std::string>> LibraryDatabase::get_kv(std::string_view key) {
    auto conn = lock_connection();
    if (!conn) return std::unexpected(conn.error());
    auto stmt = core::Statement::prepare(*conn, "SELECT v FROM app_kv WHERE k = ?1");
    if (!stmt) return std::unexpected(stmt.error());
    if (auto b = stmt->bind_text(1, key); !b) return std::unexpected(b.error());
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::optional<std::string>();
    auto value = stmt->column_text(0);
    if (!value) return std::unexpected(value.error());
    return std::optional<std::string>(std::move(*value));
}

Result<void> LibraryDatabase::set_kv(std::string_view key, std::string_view value) {
    auto conn = lock_connection();
    if (!conn) return std::unexpected(conn.error());
    auto run = [&]() -> Result<void> {
        auto stmt =
            core::Statement::prepare(*conn, "INSERT INTO app_kv(k, v) VALUES (?1, ?2) ON CONFLICT(k) DO UPDATE SET v = ?2");
        if (!stmt) return std::unexpected(stmt.error());
        if (auto b = stmt->bind_text(1, key); !b) return b;
        if (auto b = stmt->bind_text(2, value); !b) return b;
        return stmt->run();
    };
    if (auto done = run(); !done) return fail("set_kv 失败 ({}): {}", key, done.error().message);
    return {};
}

LibraryDatabase* read_db() { return g_read_db.load(std::memory_order_acquire); }

Result<void> init_read_db(const std::filesystem::path& path) {
    if (read_db() != nullptr) return {};
    std::lock_guard lock(g_init_mutex);
    if (read_db() != nullptr) return {};
    auto db = LibraryDatabase::open(path);
    if (!db) return std::unexpected(db.error());
    // Kept until the process ends: every subsystem may hold the pointer.
    g_read_db.store(db->release(), std::memory_order_release);
    return {};
}

Result<LibraryDatabase*> wait_read_db(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        if (LibraryDatabase* db = read_db()) return db;
        if (std::chrono::steady_clock::now() >= deadline) {
            const double seconds = std::chrono::duration<double>(timeout).count();
            return fail("只读元数据库未就绪（等待 {}s 超时）", seconds);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

}  // namespace qm::db
