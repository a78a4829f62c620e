// Where the pipeline's work runs: its loop yields to the window's requests on a thread of its own
// at the lowest priority, while the calling thread (a pool's, which serves requests afterwards)
// keeps its priority and is the one that brings the model up, writes the batches (the library's
// lock, which a user's edit waits for) and runs the road's callbacks (they may start a worker or
// a thread that would otherwise inherit the lowered priority).
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <optional>
#include <utility>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/indexing_fixture.hpp"
#include "core/env_switches.hpp"
#include "db/sql/library_database.hpp"
#include "db/photo_library.hpp"
#include "db/vec/vec_file.hpp"
#include "service/indexing/batch_pipeline.hpp"

namespace {

using namespace qm;
using namespace qm::service;

struct Seen {
    pid_t tid = 0;
    int nice = 0;
};

Seen here() {
    const pid_t tid = ::gettid();
    return {tid, ::getpriority(PRIO_PROCESS, static_cast<id_t>(tid))};
}

// Three batches of one photo each (the last does not exist: it fails to decode and nothing of
// it is written), the thumbnails step standing for the loop's own work.
struct Recorded {
    std::mutex mutex;
    std::vector<Seen> loop, prepare, written, after_batch;
    void add(std::vector<Seen>& to) {
        std::lock_guard lock(mutex);
        to.push_back(here());
    }
};

struct Library {
    it::TempDir dir;
    std::unique_ptr<db::LibraryDatabase> rdb = std::move(*db::LibraryDatabase::open(dir.path / "photo_db.sqlite"));
    std::shared_ptr<db::VecStore> store = *db::open_vector_store(*rdb, dir.path);
    db::PhotoLibrary library{[this] { return rdb.get(); }, [this] { return store; }};
    std::vector<std::string> paths{(dir.path / "a.jpg").string(), (dir.path / "b.jpg").string(),
                                   (dir.path / "gone.jpg").string()};
    Library() {
        it::write_photo(paths[0], 640, 480, {}, 1);
        it::write_photo(paths[1], 640, 480, {}, 2);
    }
};

PipelineTally run_recorded(Recorded& seen, const std::function<void()>& after = {}) {
    Library lib;
    PipelinePlan plan;
    plan.paths = lib.paths;
    plan.job.embedder.batch = [](std::span<const RgbImage> images) -> Result<std::vector<Vector>> {
        std::vector<Vector> out(images.size(), Vector(512, 0.0f));
        for (auto& v : out) v[7] = 1.0f;
        return out;
    };
    plan.job.embedder.prepare = [&] { seen.add(seen.prepare); };
    plan.on_written = [&](std::span<const std::string>, std::span<const db::PhotoRecord>, std::size_t) {
        seen.add(seen.written);
    };
    plan.after_batch = [&](std::size_t, const Error*) {
        seen.add(seen.after_batch);
        if (after) after();
    };
    PipelineSettings settings;
    settings.batch_size = [] { return std::size_t{1}; };
    settings.thumbnails = [&](std::vector<std::string>, const std::function<bool()>&) -> Result<std::uint64_t> {
        seen.add(seen.loop);
        return 0;
    };
    return run_pipeline(lib.library, plan, settings, [] { return false; });
}

TEST(BatchPipeline, TheLoopRunsAtTheLowestPriorityAndTheCallersThreadKeepsItsOwn) {
    if (core::embed_no_degrade()) GTEST_SKIP() << "QUILLMERE_EMBED_NO_DEGRADE keeps the old road";
    const Seen caller = here();
    Recorded seen;
    const PipelineTally tally = run_recorded(seen);
    EXPECT_EQ(tally.written, 2u);
    EXPECT_EQ(tally.failed.size(), 1u);
    EXPECT_FALSE(tally.stopped);

    ASSERT_EQ(seen.loop.size(), 3u);
    for (const auto& s : seen.loop) {
        EXPECT_EQ(s.nice, 19) << "the loop's work yields";
        EXPECT_NE(s.tid, caller.tid);
    }
    ASSERT_EQ(seen.prepare.size(), 3u);
    ASSERT_EQ(seen.written.size(), 2u);
    ASSERT_EQ(seen.after_batch.size(), 3u);
    for (const auto* calls : {&seen.prepare, &seen.written, &seen.after_batch}) {
        for (const auto& s : *calls) {
            EXPECT_EQ(s.tid, caller.tid) << "the model and the road's callbacks on the caller's thread";
            EXPECT_EQ(s.nice, caller.nice);
        }
    }
    EXPECT_EQ(here().nice, caller.nice) << "the caller's thread is not lowered";
}

TEST(BatchPipeline, WhatACallbackThrowsReachesTheCaller) {
    Recorded seen;
    EXPECT_THROW(run_recorded(seen, [] { throw std::runtime_error("callback"); }), std::runtime_error);
    EXPECT_EQ(seen.after_batch.size(), 1u) << "the run ends at the first throw";
}

// A write refused for a full disk holds the run at its batch: the batch is tried again, saying
// so through after_batch each time, until there is room (then every photo is written, none
// skipped) or the run is stopped (then it ends at that batch, not past it). Any other failed
// write is counted as not written and the run goes on.
TEST(BatchPipeline, AFullDiskHoldsTheRunAtItsBatchUntilThereIsRoom) {
    struct Case {
        int error_number;
        bool freed;  // the disk gets room again after the third try
        std::uint64_t written, unwritten;
        bool stopped;
        const char* why;
    };
    const Case cases[] = {
        {ENOSPC, true, 2, 0, false, "room again: the held batch and the next are written"},
        {EDQUOT, true, 2, 0, false, "a full quota is a full disk"},
        {ENOSPC, false, 0, 0, true, "stopped while waiting: nothing written, the run stopped at its first batch"},
        {EIO, false, 0, 2, false, "another failure is no reason to wait"},
    };
    for (const auto& c : cases) {
        Library lib;
        PipelinePlan plan;
        plan.paths = {lib.paths[0], lib.paths[1]};
        plan.job.embedder.batch = [](std::span<const RgbImage> images) -> Result<std::vector<Vector>> {
            std::vector<Vector> out(images.size(), Vector(512, 0.0f));
            for (auto& v : out) v[7] = 1.0f;
            return out;
        };
        std::atomic<bool> stop{false};
        std::vector<std::pair<std::size_t, std::optional<ErrorCode>>> said;
        plan.after_batch = [&](std::size_t next, const Error* failed) {
            said.emplace_back(next, failed ? std::optional(failed->code) : std::nullopt);
            if (said.size() < 3 || !failed) return;
            if (c.freed) db::vec_file_testing::fail_at(db::vec_file_testing::FailStep::none);
            else stop = true;
        };
        PipelineSettings settings;
        settings.batch_size = [] { return std::size_t{1}; };
        settings.room_retry = std::chrono::milliseconds(20);
        db::vec_file_testing::fail_at(db::vec_file_testing::FailStep::write, c.error_number);
        const PipelineTally tally = run_pipeline(lib.library, plan, settings, [&] { return stop.load(); });
        db::vec_file_testing::fail_at(db::vec_file_testing::FailStep::none);

        EXPECT_EQ(tally.written, c.written) << c.why;
        EXPECT_EQ(tally.unwritten, c.unwritten) << c.why;
        EXPECT_EQ(tally.stopped, c.stopped) << c.why;
        if (c.error_number == EIO) {
            ASSERT_EQ(said.size(), 2u) << c.why;
            EXPECT_EQ(said[0], std::pair(std::size_t{1}, std::optional(ErrorCode::io))) << c.why;
            ASSERT_TRUE(tally.write_error);
            EXPECT_EQ(tally.write_error->code, ErrorCode::io);
            continue;
        }
        ASSERT_GE(said.size(), 3u) << c.why;
        for (std::size_t i = 0; i < 3; ++i)
            EXPECT_EQ(said[i], std::pair(std::size_t{0}, std::optional(ErrorCode::no_space)))
                << c.why << ": try " << i << " of the first batch says the disk is full";
        if (c.freed) {
            EXPECT_EQ(said.back(), std::pair(std::size_t{2}, std::optional<ErrorCode>())) << c.why;
            EXPECT_EQ(lib.library.load_known_image_ids()->size(), 2u) << c.why;
        }
    }
}

}  // namespace
