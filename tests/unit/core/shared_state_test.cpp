/*
 * Checks the process-wide state handles and the containers, checksum and async primitives of the
 * core. The async tests use no threads: handlers run only inside io.poll() on the test's thread,
 * so the vector they fill shows exactly who was woken in each round. A poll that runs out of work
 * leaves the io_context stopped, which is why later rounds call restart() first. The state tests
 * expect initial values, so nothing else in the process may change that state before them.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cstring>
#include <string>
#include <vector>

#include "core/async_notify.hpp"
#include "core/crc32.hpp"
#include "core/lru_map.hpp"
#include "core/shared_state.hpp"

using namespace qm::core;

TEST(SharedState, SearchIdsStartAtOneAndAreNeverReused) {
    // The only user of the counter in this binary.
    EXPECT_EQ(take_search_id(), 1u);
    EXPECT_EQ(take_search_id(), 2u);
    // The counter holds the next id to hand out, and loading it takes none.
    EXPECT_EQ(next_search_id().load(), 3u);
}

TEST(SharedState, InitialValuesAndSharedHandles) {
    EXPECT_FALSE(*blurhash_paused()->lock());
    {
        // One named guard keeps the lock while the fields are read together.
        auto s = embed_status()->lock();
        EXPECT_FALSE(s->running);
        EXPECT_EQ(s->status, "");
        EXPECT_FALSE(s->error.has_value());
        EXPECT_EQ(s->current, 0u);
        EXPECT_EQ(s->total, 0u);
    }
    EXPECT_FALSE(last_user_activity()->lock()->has_value());

    // A kept copy of a handle sees what others write through theirs.
    auto kept = last_user_activity();
    *last_user_activity()->lock() = std::chrono::steady_clock::now();
    EXPECT_TRUE(kept->lock()->has_value());
    EXPECT_EQ(kept.get(), last_user_activity().get());
    EXPECT_EQ(embed_status().get(), embed_status().get());
}

TEST(SharedState, TheThumbnailPathCacheHasItsCapacityReservedUpFront) {
    EXPECT_EQ(thumb_path_cache().lock()->capacity(), 20'000u);
    // With at least 20,000 buckets, a full cache stays at a load factor of one or less.
    EXPECT_GE(thumb_path_cache().lock()->bucket_count(), 20'000u);
}

TEST(LruMap, TheLeastRecentlyUsedGoesFirstAndALookupCounts) {
    StringLru m(kThumbPathCacheCapacity);
    const auto buckets = m.bucket_count();
    for (int i = 0; i < 20'000; ++i) m.put("/p/" + std::to_string(i), "/t/" + std::to_string(i));
    EXPECT_EQ(m.size(), 20'000u);
    // The lookup makes /p/0 the newest entry, so /p/1 is now the oldest and is the one the next
    // insert evicts.
    EXPECT_EQ(m.get("/p/0"), "/t/0");  // the oldest, now looked up just before the insert
    m.put("/p/20000", "/t/20000");
    EXPECT_EQ(m.size(), 20'000u);
    EXPECT_TRUE(m.contains("/p/0")) << "looked up just before: survives";
    EXPECT_FALSE(m.contains("/p/1")) << "the least recently used is gone";
    EXPECT_EQ(m.bucket_count(), buckets) << "never rehashed";

    m.put("/p/2", "/t/new");  // replacing refreshes without evicting
    EXPECT_EQ(m.size(), 20'000u);
    // The map is full again and /p/2 was just refreshed, so this insert evicts /p/3.
    m.put("/p/x", "/t/x");
    EXPECT_TRUE(m.contains("/p/2"));
    EXPECT_FALSE(m.contains("/p/3"));
    EXPECT_EQ(m.get("/p/2"), "/t/new");
    EXPECT_TRUE(m.erase("/p/2"));
    EXPECT_EQ(m.get("/p/2"), std::nullopt);
}

TEST(Crc32, MatchesTheZipChecksum) {
    auto crc = [](std::string_view s, std::uint32_t start = 0) {
        // A start of 0 begins a new checksum; an earlier result continues it.
        return crc32_update(start, std::as_bytes(std::span(s.data(), s.size())));
    };
    EXPECT_EQ(crc(""), 0u);
    // The published check value of this CRC-32 for the nine digits.
    EXPECT_EQ(crc("123456789"), 0xCBF43926u);
    EXPECT_EQ(crc("The quick brown fox jumps over the lazy dog"), 0x414FA339u);
    EXPECT_EQ(crc("6789", crc("12345")), crc("123456789")) << "continues across chunks";
    EXPECT_EQ(kCrc32Table[1], 0x77073096u);
    EXPECT_EQ(kCrc32Table[255], 0x2D02EF8Du);
}

TEST(AsyncNotify, WakeAllWakesTheWaitingAndStoresNothing) {
    boost::asio::io_context io;
    AsyncNotify n;
    std::vector<int> woken;
    n.async_wait(io.get_executor(), [&] { woken.push_back(1); });
    n.async_wait(io.get_executor(), [&] { woken.push_back(2); });
    io.poll();
    EXPECT_TRUE(woken.empty()) << "nobody woke them yet";
    n.notify_waiters();
    io.restart();
    io.poll();
    EXPECT_EQ(woken, (std::vector<int>{1, 2}));

    n.async_wait(io.get_executor(), [&] { woken.push_back(3); });
    io.restart();
    io.poll();
    EXPECT_EQ(woken.size(), 2u) << "an earlier wake-all is not stored";
    // Shows that waiter 3 was still registered and had only missed the earlier wake-all.
    n.notify_one();
    io.restart();
    io.poll();
    EXPECT_EQ(woken.back(), 3);
}

TEST(AsyncNotify, WakeOneTakesTheOldestOrStoresOneWakeUp) {
    boost::asio::io_context io;
    AsyncNotify n;
    std::vector<int> woken;
    n.notify_one();
    n.notify_one();  // at most one is stored
    // Takes the single stored wake-up, so waiters 2 and 3 stay parked through the first poll.
    n.async_wait(io.get_executor(), [&] { woken.push_back(1); });
    n.async_wait(io.get_executor(), [&] { woken.push_back(2); });
    n.async_wait(io.get_executor(), [&] { woken.push_back(3); });
    io.poll();
    EXPECT_EQ(woken, (std::vector<int>{1}));
    n.notify_one();
    io.restart();
    io.poll();
    EXPECT_EQ(woken, (std::vector<int>{1, 2})) << "the oldest waiter first";
}

TEST(AsyncMutex, OneHolderAtATimeServedOldestFirst) {
    boost::asio::io_context io;
    AsyncMutex m;
    std::vector<int> order;
    std::vector<AsyncMutex::Guard> held;
    auto take = [&](int who) {
        m.async_lock(io.get_executor(), [&, who](AsyncMutex::Guard g) {
            order.push_back(who);
            // Keeping the guard holds the lock after the handler returns. A guard that died here
            // would let the next waiter in during the same poll.
            held.push_back(std::move(g));
        });
    };
    take(1);
    take(2);
    take(3);
    io.poll();
    EXPECT_EQ(order, (std::vector<int>{1}));
    EXPECT_TRUE(m.is_locked());
    EXPECT_FALSE(m.try_lock().has_value()) << "a test without waiting fails while held";

    // Destroying the guard passes the lock on, but the next holder's handler runs only in the
    // following poll.
    held.clear();  // 1 releases: 2 gets it
    io.restart();
    io.poll();
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    held.clear();
    io.restart();
    io.poll();
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    held.clear();
    EXPECT_FALSE(m.is_locked());

    auto g = m.try_lock();
    ASSERT_TRUE(g.has_value());
    // Succeeds while g still holds m, as the two locks are separate. The temporary guard frees it
    // again at the end of the statement.
    EXPECT_TRUE(embed_task_lock().try_lock().has_value()) << "the process-wide lock starts free";
    // Frees the lock at once, though the optional still contains the guard object.
    g->release();
    EXPECT_FALSE(m.is_locked());
}
