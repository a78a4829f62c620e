/*
 * Writes usage events in one transaction, deletes old ones by a time cutoff, and decides from a
 * stored timestamp whether the facts are distilled again. Recording, pruning and clearing each
 * lock the connection for their own run, while the due check works through the key-value calls and
 * distill_behavior_facts. Time differences saturate instead of wrapping, so extreme clock or
 * stored values still compare in the right direction.
 */
#include "db/behaviour_events.hpp"

#include <limits>
#include <optional>

#include "db/behaviour_facts.hpp"
#include "core/sqlite/sql_statement.hpp"

namespace qm::db {
namespace {

// Overflow with a positive b can only fall below the range, and with a negative b only rise above
// it; b = 0 cannot overflow. So INT64_MIN - 1 stays INT64_MIN, and 5 - INT64_MIN gives INT64_MAX.
std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
    std::int64_t out = 0;
    if (!__builtin_sub_overflow(a, b, &out)) return out;
    return b > 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
}

// A plain decimal: an optional sign, digits only, within 64 bits.
std::optional<std::int64_t> parse_millis(std::string_view s) {
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
    std::int64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        const int digit = c - '0';
        if (__builtin_mul_overflow(v, 10, &v)) return std::nullopt;
        // Digits of a negative number are subtracted as they come: "-42" goes 0, -4, -42. Building
        // the positive value first would reject INT64_MIN, whose magnitude does not fit.
        if (negative ? __builtin_sub_overflow(v, digit, &v) : __builtin_add_overflow(v, digit, &v))
            return std::nullopt;
    }
    return v;
}

}  // namespace

Result<std::size_t> record_behavior_events(LibraryDatabase& db, std::span<const BehaviorEvent> events) {
    if (events.empty()) return 0;
    auto conn = db.lock_connection();
    if (!conn) return std::unexpected(conn.error());
    auto tx = core::Transaction::begin(*conn);
    if (!tx) return fail("开启行为事件事务失败: {}", tx.error().message);
    auto stmt = core::Statement::prepare(*conn, "INSERT INTO behavior_events (ts, event, target, detail) VALUES (?1, ?2, ?3, ?4)");
    if (!stmt) return fail("prepare record_behavior_events 失败: {}", stmt.error().message);
    for (const BehaviorEvent& e : events) {
        // SQLite refuses new bindings on a statement that has run until it is reset.
        stmt->reset();
        auto done = stmt->bind_int(1, e.ts);
        if (done) done = stmt->bind_text(2, e.event);
        if (done) done = stmt->bind_text(3, e.target);
        if (done) done = stmt->bind_text(4, e.detail);
        if (done) done = stmt->run();
        if (!done) return fail("写入行为事件失败: {}", done.error().message);  // the transaction rolls back
    }
    if (auto committed = tx->commit(); !committed) return fail("提交行为事件失败: {}", committed.error().message);
    return events.size();
}

Result<std::int64_t> prune_behavior_events(LibraryDatabase& db, std::int64_t now_ms) {
    auto conn = db.lock_connection();
    if (!conn) return std::unexpected(conn.error());
    auto run = [&]() -> Result<std::int64_t> {
        auto stmt = core::Statement::prepare(*conn, "DELETE FROM behavior_events WHERE ts < ?1");
        if (!stmt) return std::unexpected(stmt.error());
        // With now at 20,000,000,000 the cutoff is 4,448,000,000. A cutoff clamped to INT64_MIN
        // deletes nothing, since no ts is below it.
        if (auto b = stmt->bind_int(1, saturating_sub(now_ms, kBehaviorRetentionMs)); !b) return std::unexpected(b.error());
        if (auto r = stmt->run(); !r) return std::unexpected(r.error());
        return core::changes(*conn);
    };
    auto deleted = run();
    if (!deleted) return fail("清理行为事件失败: {}", deleted.error().message);
    return deleted;
}

Result<void> clear_behavior_tables(LibraryDatabase& db) {
    auto conn = db.lock_connection();
    if (!conn) return std::unexpected(conn.error());
    if (auto done = core::exec_batch(*conn, "DELETE FROM behavior_events; DELETE FROM behavior_facts;"); !done)
        return fail("清空行为数据失败: {}", done.error().message);
    return {};
}

Result<bool> distill_behavior_if_due(LibraryDatabase& db, std::int64_t now_ms, std::int64_t interval_ms) {
    if (auto stored = db.get_kv(kDistilledAtKey); stored && *stored) {
        // With an interval of 1000 and a stored time of 5000, a call at 5999 returns false and one
        // at 6000 distils. A failed read of the stored time also falls through to distilling.
        if (auto last = parse_millis(**stored); last && saturating_sub(now_ms, *last) < interval_ms) return false;
    }
    if (auto distilled = distill_behavior_facts(db, now_ms); !distilled) return std::unexpected(distilled.error());
    // Stored last: if this write fails, the facts are already updated but the old time stands, so
    // a later call may distil again and overwrite them.
    if (auto saved = db.set_kv(kDistilledAtKey, std::to_string(now_ms)); !saved) return std::unexpected(saved.error());
    return true;
}

}  // namespace qm::db
