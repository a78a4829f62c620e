/*
 * Checks that a batch of failures is boiled down to a few log lines. add() groups failures by
 * level and text, summary() renders the groups without emptying them, and flush() ends the batch
 * and starts again from zero. The expected strings are compared exactly, so a change to the
 * wording, the punctuation or the sample of three paths shows up here.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "core/log/failure_tally.hpp"

using qm::log::FailureTally;
using qm::log::Level;
using Summary = FailureTally::Summary;

namespace {

struct Failure {
    Level level;
    const char* what;
    std::string path;
};

// Uses a new tally for each call and returns the lines as values, so cases cannot affect each
// other and nothing has to be read back from a log.
std::vector<Summary> summary_of(const std::vector<Failure>& failures) {
    FailureTally tally("quillmere_lib::test", "[Colour] 失败");
    for (const auto& f : failures) tally.add(f.level, f.what, f.path);
    return tally.summary();
}

}  // namespace

TEST(FailureTally, RepeatedFailuresBecomeOneLineEachKind) {
    struct Case {
        std::vector<Failure> failures;
        std::vector<Summary> lines;
        const char* why;
    };
    const Level W = Level::warn, I = Level::info;
    const Case cases[] = {
        {{}, {}, "nothing failed: nothing to say"},
        {{{W, "缩略图不可用", "/a"}, {W, "缩略图不可用", "/b"}},
         {{W, "[Colour] 失败 2 张: 缩略图不可用（2 张: /a, /b）"}},
         "fewer photos than the sample: all named"},
        {{{W, "缩略图不可用", "/a"}, {W, "缩略图不可用", "/b"}, {W, "缩略图不可用", "/c"}, {W, "缩略图不可用", "/d"},
          {W, "缩略图不可用", "/e"}},
         {{W, "[Colour] 失败 5 张: 缩略图不可用（前 3 张: /a, /b, /c）"}},
         "many photos: counted, the first three named"},
        {{{W, "解码失败", "/a"}, {I, "卷不可达", "/b"}, {W, "解码失败", "/c"}},
         {{W, "[Colour] 失败 2 张: 解码失败（2 张: /a, /c）"}, {I, "[Colour] 失败 1 张: 卷不可达（1 张: /b）"}},
         "two kinds: one line each, in the order they first came, each at its own level"},
        {{{W, "x", "/a"}, {I, "x", "/b"}},
         {{W, "[Colour] 失败 1 张: x（1 张: /a）"}, {I, "[Colour] 失败 1 张: x（1 张: /b）"}},
         "the same text at two levels stays two kinds"},
    };
    for (const auto& c : cases) EXPECT_EQ(summary_of(c.failures), c.lines) << c.why;
}

TEST(FailureTally, DistinctErrorsBeyondTheLimitShareOneLine) {
    FailureTally tally("quillmere_lib::test", "[X]");
    std::vector<std::string> texts;
    // Makes four more texts than there are kinds. The expected paths below put the limit at 16:
    // errors 0 to 15 keep their own lines, and 16 to 19 share the last one.
    for (std::size_t i = 0; i < FailureTally::kKinds + 4; ++i) texts.push_back("error " + std::to_string(i));
    for (std::size_t i = 0; i < texts.size(); ++i)
        tally.add(i == texts.size() - 1 ? Level::error : Level::warn, texts[i], "/p" + std::to_string(i));
    const auto lines = tally.summary();
    ASSERT_EQ(lines.size(), FailureTally::kKinds + 1);
    // Only the very last text was added at error level, yet the shared line carries that level, so
    // a severe failure is not hidden among warnings.
    EXPECT_EQ(lines.back(), (Summary{Level::error, "[X] 4 张: 其他错误（前 3 张: /p16, /p17, /p18）"}))
        << "the rest counted together, at the most severe of their levels";
    EXPECT_EQ(tally.count(), texts.size());
}

TEST(FailureTally, FlushEmptiesAndConcurrentAddsAreAllCounted) {
    FailureTally tally("quillmere_lib::test", "[X]");
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&tally, t] {
            // All threads add the same level and text, so they contend for one group. Eight times
            // 1000 adds must give 8000 with none lost.
            for (int i = 0; i < 1000; ++i) tally.add(Level::warn, "gone", "/t" + std::to_string(t));
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(tally.count(), 8000u);
    ASSERT_EQ(tally.summary().size(), 1u);
    // Only the start is compared, because which three paths came first depends on how the threads
    // were scheduled.
    EXPECT_TRUE(tally.summary()[0].text.starts_with("[X] 8000 张: gone（前 3 张: ")) << tally.summary()[0].text;
    tally.flush();
    // After a flush both the count and the groups are gone, so the same tally can serve the next
    // batch.
    EXPECT_EQ(tally.count(), 0u);
    EXPECT_TRUE(tally.summary().empty());
}
