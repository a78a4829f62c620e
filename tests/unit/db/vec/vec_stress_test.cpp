// Readers and writers at once: every snapshot a reader takes is whole (rows, flags, paths and
// values agree) and never empty while the store has rows. Also run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <random>
#include <thread>

#include "unit/db/vec/vec_fixture.hpp"

namespace qm::db {
namespace {

using testing::ScratchDir;

// Stress test for a vector store shared between threads: one appends, one marks rows deleted and
// compacts, and three readers check snapshots meanwhile. Each vector encodes its photo id, so a
// reader rebuilds the path from the values alone and compares it with the path and index the
// snapshot reports. Threads report through atomic counters, and the main thread asserts on them
// once all are joined.
constexpr std::size_t kStressDim = 8;

// The photo id is written into the vector itself, so a reader can tell a torn or misplaced row.
std::vector<float> vector_for(std::uint32_t id, std::uint32_t generation) {
    std::vector<float> v(kStressDim, 0.125f);
    // The id is split in base 2048 so that both parts are small whole numbers a float holds
    // exactly: id 5000 gives 904 and 2, and the reader gets back 904 + 2048 * 2.
    v[0] = static_cast<float>(id % 2048);
    v[1] = static_cast<float>(id / 2048);
    v[2] = static_cast<float>(generation % 1024);
    return v;
}

std::string path_for(std::uint32_t id) { return "/s/" + std::to_string(id); }

struct LockedJournal final : CompactionJournal {
    std::mutex mutex;
    bool pending = false;
    Result<bool> compaction_pending() override {
        std::lock_guard lock(mutex);
        return pending;
    }
    Result<void> commit_renumbering(const RowMap&) override {
        std::lock_guard lock(mutex);
        pending = true;
        return {};
    }
    Result<void> clear_compaction_pending() override {
        std::lock_guard lock(mutex);
        pending = false;
        return {};
    }
};

TEST(VecStoreStress, ReadersNeverSeeAnEmptyOrTornSnapshot) {
    ScratchDir dir;
    auto journal = std::make_shared<LockedJournal>();
    auto opened = VecStore::open(dir.path(), kStressDim, {}, VecStoreOptions{journal, nullptr});
    ASSERT_TRUE(opened);
    VecStore& store = *opened->store;
    {
        std::vector<std::vector<float>> vs;
        std::vector<std::string> ps;
        for (std::uint32_t id = 0; id < 200; ++id) {
            vs.push_back(vector_for(id, 0));
            ps.push_back(path_for(id));
        }
        std::vector<VecAppend> batch;
        // Built only after both vectors have stopped growing, so no later reallocation can move
        // the strings or values an entry is made from.
        for (std::size_t i = 0; i < vs.size(); ++i) batch.push_back({ps[i], vs[i]});
        ASSERT_TRUE(store.append(batch));
    }

    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    std::atomic<std::uint64_t> checks{0};
    auto reader = [&](unsigned seed) {
        std::mt19937 rng(seed);
        while (!stop.load()) {
            // One snapshot serves the whole pass, so its counts, flags, paths and values are
            // compared with each other and not with a newer state.
            const auto snap = store.current_snapshot();
            if (snap->rows() == 0 || snap->live_rows() == 0) {
                ++failures;
                continue;
            }
            std::size_t live = 0;
            for (std::uint64_t r = 0; r < snap->rows(); ++r) {
                if (!snap->is_live(r)) continue;
                ++live;
                const std::string* path = snap->path_of_row(r);
                const auto v = snap->row_values(r);
                const auto id = static_cast<std::uint32_t>(v[0] + 2048 * v[1]);
                // The index must lead back to this very row, so two live rows with the same path
                // would fail: it can name only one of them.
                if (path == nullptr || *path != path_for(id) || snap->path_index().find(*path) != r) ++failures;
            }
            if (live != snap->live_rows()) ++failures;
            const auto q = vector_for(rng() % 400, 0);
            for (const auto& hit : snap->top_k(q, 5))
                if (!snap->is_live(hit.row)) ++failures;
            ++checks;
        }
    };
    auto appender = [&] {
        std::mt19937 rng(1);
        for (std::uint32_t generation = 1; generation < 300; ++generation) {
            std::vector<std::vector<float>> vs;
            std::vector<std::string> ps;
            for (int i = 0; i < 8; ++i) {
                // Ids 0 to 199 were stored at the start and 200 to 399 begin as new; one batch may
                // draw the same id twice.
                const std::uint32_t id = rng() % 400;  // new photos and re-embedded ones
                vs.push_back(vector_for(id, generation));
                ps.push_back(path_for(id));
            }
            std::vector<VecAppend> batch;
            for (std::size_t i = 0; i < vs.size(); ++i) batch.push_back({ps[i], vs[i]});
            if (!store.append(batch)) ++failures;
        }
    };
    auto remover = [&] {
        std::mt19937 rng(2);
        for (int round = 0; round < 300; ++round) {
            // The live count comes from this fixed snapshot, so a round picks either four rows or
            // none; picks may repeat or already be dead. From 51 live rows, at least 47 remain.
            const auto snap = store.current_snapshot();
            std::vector<std::uint64_t> rows;
            // Always leave some rows live, as a library being trimmed does.
            for (int i = 0; i < 4 && snap->live_rows() > 50; ++i) rows.push_back(rng() % snap->rows());
            store.mark_rows_deleted(rows);
            // Compaction is requested only here, after the marking, so this round's row numbers
            // are used before that renumbering.
            if (store.should_compact() && !store.compact()) ++failures;
        }
    };

    std::vector<std::thread> threads;
    for (unsigned i = 0; i < 3; ++i) threads.emplace_back(reader, 100 + i);
    std::thread a(appender), b(remover);
    a.join();
    b.join();
    // Set only after both writers are joined, which keeps the readers checking for as long as
    // there are writes.
    stop = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_GT(checks.load(), 0u);
}

}  // namespace
}  // namespace qm::db
