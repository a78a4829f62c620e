// When one run of the indexing pipeline goes on, holds at its batch or ends.
#include <chrono>
#include <optional>

#include <gtest/gtest.h>

#include "service/indexing/pipeline_stops.hpp"

namespace {

using namespace qm;
using namespace qm::service;
using std::chrono::milliseconds;

// The decision is checked in two parts, the verdict and whether the stop callback ran. With next
// at 3 of 3 and a stop set, the verdict is still done and the callback is not asked.
TEST(PipelineStops, BeforeABatchTheEndOfThePathsComesBeforeAStop) {
    struct Case {
        std::size_t next, total;
        bool stopped;
        BeforeBatch expected;
        bool asks;  // whether the stop is asked at all
        const char* why;
    };
    const Case cases[] = {
        {0, 3, false, BeforeBatch::run, true, "paths left, not stopped"},
        {2, 3, true, BeforeBatch::stopped, true, "paths left, stopped"},
        {3, 3, true, BeforeBatch::done, false, "every path done: done even when stopped meanwhile"},
        {0, 0, false, BeforeBatch::done, false, "nothing to index"},
        {5, 3, false, BeforeBatch::done, false, "a last batch that ran past the end"},
    };
    for (const auto& c : cases) {
        int asked = 0;
        // The comma expression counts the call first and then returns the row's answer, so asked
        // stays 0 only if before_batch decided from the two numbers alone.
        EXPECT_EQ(before_batch(c.next, c.total, [&] { return ++asked, c.stopped; }), c.expected) << c.why;
        EXPECT_EQ(asked > 0, c.asks) << c.why;
    }
}

// The flags are weighed in order: ran being false gives job_failed whatever the other two say,
// stopped matters only for a batch that ran, and keep only for one that was stopped as well.
TEST(PipelineStops, AfterInferenceAStoppedBatchIsDroppedUnlessTheRoadKeepsIt) {
    struct Case {
        bool ran, stopped, keep;
        AfterInference expected;
        const char* why;
    };
    const Case cases[] = {
        {true, false, false, AfterInference::write, "the usual batch"},
        {true, false, true, AfterInference::write, "keeping stopped work changes nothing while running"},
        {true, true, false, AfterInference::drop_then_stop, "stopped: neither written nor counted"},
        {true, true, true, AfterInference::write_then_stop, "stopped, the road keeps the work done"},
        {false, false, true, AfterInference::job_failed, "the indexing thread could not run it"},
        {false, true, true, AfterInference::job_failed, "a batch that did not run has nothing to keep"},
    };
    for (const auto& c : cases) EXPECT_EQ(after_inference(c.ran, c.stopped, c.keep), c.expected) << c.why;
}

TEST(PipelineStops, OnlyAFullDiskHoldsTheRunAtItsBatch) {
    struct Case {
        std::optional<ErrorCode> failed;
        WriteVerdict expected;
        const char* why;
    };
    const Case cases[] = {
        {std::nullopt, WriteVerdict::written, "written"},
        {ErrorCode::no_space, WriteVerdict::wait_for_room, "a full disk: the same batch again once there is room"},
        {ErrorCode::io, WriteVerdict::not_written, "an I/O failure is no reason to wait"},
        {ErrorCode::busy, WriteVerdict::not_written, "a busy library neither"},
        {ErrorCode::corrupt, WriteVerdict::not_written, "nor a corrupt one"},
    };
    for (const auto& c : cases) {
        std::optional<Error> failed;
        // The message is the same in every failing row, so only the code can move the verdict.
        if (c.failed) failed = Error{*c.failed, "write failed"};
        EXPECT_EQ(judge_write(failed), c.expected) << c.why;
    }
}

TEST(PipelineStops, TheWaitForRoomEndsAtOnceWhenTheRunIsStopped) {
    // Not stopped: the whole wait, then a try.
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(wait_for_room(milliseconds(30), [] { return false; }));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, milliseconds(30));

    // Stopped before or during a long wait: it ends long before the wait would.
    for (const int stop_after_asks : {1, 3}) {
        int asked = 0;
        const auto s0 = std::chrono::steady_clock::now();
        // With 3 the callback says no twice and yes on the third ask, so the wait has to come back
        // to it repeatedly; one sleep of ten minutes would break the one-minute bound below.
        EXPECT_FALSE(wait_for_room(std::chrono::minutes(10), [&] { return ++asked >= stop_after_asks; }));
        EXPECT_LT(std::chrono::steady_clock::now() - s0, std::chrono::minutes(1)) << stop_after_asks;
    }

    // A stop that comes as the wait ends: no try follows.
    const auto ends = std::chrono::steady_clock::now() + milliseconds(20);
    // The callback turns true at a moment fixed before the call, so the 20 ms wait cannot finish
    // earlier than that. Asks during the wait may all say no; the false result therefore needs one
    // more ask after the last sleep.
    EXPECT_FALSE(wait_for_room(milliseconds(20), [&] { return std::chrono::steady_clock::now() >= ends; }));
}

}  // namespace
