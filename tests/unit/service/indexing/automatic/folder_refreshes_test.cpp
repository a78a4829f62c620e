// The source-folder refreshes after auto-indexer batches: a burst of batches walks each folder
// a bounded number of times, the last walk comes after the last batch, and an error is recorded
// at once. The clock and the delayed runs are the test's own.
#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "service/indexing/automatic/folder_refreshes.hpp"

namespace {

using namespace qm::service;
using namespace std::chrono_literals;
using Clock = FolderRefreshes::Clock;

struct Walk {
    std::string dir;
    int batches_seen;  // how many batches had ended when the folder was counted
    std::optional<std::string> error;
};

// Runs FolderRefreshes on simulated time: nothing sleeps, `now` moves only when a walk adds its
// cost or `pass_to` advances it, and delayed runs wait in `later` until then.
struct Harness {
    Clock::time_point now{};
    Clock::duration walk_cost = 500ms;
    int batches = 0;
    std::vector<Walk> walks;
    // Keyed by due time, so the first entry is the next to run; runs due at the same moment keep
    // the order they were added in.
    std::multimap<Clock::time_point, std::function<void()>> later;
    std::vector<std::string> removed;
    // Declared last so that the members its callbacks reach through `this` are built before it and
    // destroyed after it. The callbacks hold this Harness's address, so it must stay in place.
    FolderRefreshes refreshes{FolderRefreshes::Deps{
        [this](const std::string& dir, const std::optional<std::string>& error) {
            walks.push_back({dir, batches, error});
            now += walk_cost;
        },
        [this] { return now; },
        [this](Clock::duration delay, std::function<void()> job) { later.emplace(now + delay, std::move(job)); },
        [this](const std::string& dir) { return std::find(removed.begin(), removed.end(), dir) == removed.end(); }}};

    // Lets time pass to `until`, running what falls due on the way (as the strand would).
    void pass_to(Clock::time_point until) {
        while (!later.empty() && later.begin()->first <= until) {
            // The job is taken out and its entry erased before it runs, because a job may add new
            // entries to `later`.
            auto job = std::move(later.begin()->second);
            // An earlier walk may have pushed the clock past this due time; the max keeps time
            // from running backwards.
            now = std::max(now, later.begin()->first);
            later.erase(later.begin());
            job();
        }
        now = std::max(now, until);
    }
    void done(const std::vector<std::string>& dirs) {
        // Raised before the call, so a walk made at once already counts the batch that caused it.
        ++batches;
        refreshes.batch_done(dirs);
    }
    long walks_of(const std::string& dir) const {
        return std::count_if(walks.begin(), walks.end(), [&](const Walk& w) { return w.dir == dir; });
    }
    const Walk& last_of(const std::string& dir) const {
        // Needs at least one walk of `dir`, since the search result is dereferenced unchecked.
        return *std::find_if(walks.rbegin(), walks.rend(), [&](const Walk& w) { return w.dir == dir; });
    }
};

// A card copied into a large folder: 500 batches of 20 photos, one ending every `every`.
TEST(FolderRefreshes, ABurstOfBatchesWalksTheFolderAFewTimesAndEndsWithTheTrueCounts) {
    struct Case {
        const char* why;
        Clock::duration every, walk_cost;
        // Roughly the burst's length divided by the gap, plus the first and the trailing walk: 500
        // batches 2 s apart last about 1000 s, and a 4 s walk makes a 40 s gap, so 25 + 2 = 27.
        long most_walks;
    };
    const Case cases[] = {
        {"batches queued back to back", 200ms, 500ms, 12},
        {"a batch every 2 s", 2s, 500ms, 102},
        {"a slow walk widens the gap to ten times its cost", 2s, 4s, 27},
    };
    for (const auto& c : cases) {
        Harness h;
        h.walk_cost = c.walk_cost;
        for (int i = 0; i < 500; ++i) {
            h.done({"/big"});
            h.pass_to(h.now + c.every);
        }
        // No more batches come; the hour lets the owed trailing walk fall due.
        h.pass_to(h.now + 1h);
        EXPECT_LE(h.walks_of("/big"), c.most_walks) << c.why;
        EXPECT_GE(h.walks_of("/big"), 2) << c.why;
        EXPECT_EQ(h.last_of("/big").batches_seen, 500) << c.why << ": the last walk follows the last batch";
        EXPECT_TRUE(h.later.empty()) << c.why;
    }
}

TEST(FolderRefreshes, ALoneBatchIsCountedAtOnceAndFoldersAreApart) {
    Harness h;
    h.done({"/a", "/b"});
    ASSERT_EQ(h.walks.size(), 2u) << "nothing walked lately: counted at once, as before";
    h.pass_to(h.now + 1s);
    h.done({"/a"});
    h.done({"/a"});
    EXPECT_EQ(h.walks_of("/a"), 1) << "folded into one trailing walk";
    EXPECT_EQ(h.later.size(), 1u) << "one trailing walk owed, however many batches";
    h.pass_to(h.now + kMinRefreshGap);
    EXPECT_EQ(h.walks_of("/a"), 2);
    EXPECT_EQ(h.last_of("/a").batches_seen, 3);
    EXPECT_EQ(h.walks_of("/b"), 1) << "a folder no batch touched since is not walked again";
    h.pass_to(h.now + kMinRefreshGap);
    h.done({"/a"});
    EXPECT_EQ(h.walks_of("/a"), 3) << "after a quiet gap the next batch is counted at once";
}

TEST(FolderRefreshes, AnErrorIsRecordedAtOnceAndNotOverwrittenByAFoldedDone) {
    Harness h;
    h.done({"/a"});
    h.done({"/a"});  // folded
    // The folded batch has not been walked yet, so the second walk counted below is the error's
    // own.
    h.refreshes.batch_failed({"/a"}, "disk full");
    ASSERT_EQ(h.walks_of("/a"), 2);
    EXPECT_EQ(h.last_of("/a").error, std::optional<std::string>("disk full")) << "at once, inside the gap";
    h.pass_to(h.now + 1h);
    EXPECT_EQ(h.walks_of("/a"), 2) << "the earlier batch's done does not cover the later error";
    h.done({"/a"});
    EXPECT_EQ(h.walks_of("/a"), 3);
    EXPECT_EQ(h.last_of("/a").error, std::nullopt) << "a later success clears it";
}

TEST(FolderRefreshes, AFolderTakenOutOfTheLibraryGetsNoOwedRefresh) {
    Harness h;
    h.done({"/a", "/b"});
    h.done({"/a", "/b"});  // both folded
    // Taken out only after both refreshes are owed, so the check has to happen when the delayed
    // run comes due, not when the batch is folded.
    h.removed = {"/a"};
    h.pass_to(h.now + 1h);
    EXPECT_EQ(h.walks_of("/a"), 1) << "its row was removed with its index: none is written again";
    EXPECT_EQ(h.walks_of("/b"), 2);
    EXPECT_TRUE(h.later.empty());
}

}  // namespace
