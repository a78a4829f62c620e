/*
 * Covers two stores of plain files: usage events, appended as JSON lines to one file per UTC day,
 * and feedback, written as one JSON file per submission. The tests save into a temporary folder,
 * then compare the raw bytes on disk and what the listing returns. Times are passed in, so file
 * names and day ranges are fixed; events use milliseconds and feedback uses seconds. Both listings
 * have to cope with foreign or broken content, and both kinds of save with an earlier one that was
 * interrupted.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <thread>

#include "common/temp_dir.hpp"
#include "service/usage/feedback_files.hpp"
#include "service/usage/usage_events.hpp"

namespace fs = std::filesystem;
using namespace qm;
using namespace qm::service;

namespace {

constexpr std::int64_t k7March2025 = 1'741'305'600'000;  // 2025-03-07T00:00:00Z
constexpr std::int64_t kUsageDay = 86'400'000;

// The session id is fixed to s1, which the expected file texts repeat. Without props the file
// holds a JSON null.
AnalyticsEvent ev(std::string name, std::int64_t ts, std::optional<json::Value> props = std::nullopt) {
    return {std::move(name), std::move(props), ts, "s1"};
}

std::string read_usage_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Keeps the order of the events, so comparing names also checks the sorting.
std::vector<std::string> names(const std::vector<AnalyticsEvent>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.event);
    return out;
}

}  // namespace

TEST(UsageEvents, DayFilesFollowTheUtcDate) {
    // The first two rows lie on either side of midnight. For -1 the division into days must round
    // down: truncating would give day 0 and so 1970-01-01. The extremes lie outside the calendar
    // and get a fixed word instead of overflowing.
    struct Case {
        std::int64_t ts;
        std::string day;
    } cases[] = {{k7March2025 - 1, "2025-03-06"},
                 {k7March2025, "2025-03-07"},
                 {0, "1970-01-01"},
                 {-1, "1969-12-31"},
                 {INT64_MAX, "unknown"},
                 {INT64_MIN, "unknown"}};
    for (const auto& c : cases) EXPECT_EQ(analytics_day(c.ts), c.day) << c.ts;
}

TEST(UsageEvents, SavedLinesAreListedNewestFirstForTheDaysAsked) {
    qm_test::TempDir dir("qm-usage");
    const auto folder = dir.path / "analytics";
    ASSERT_TRUE(save_analytics_events(folder, {}));
    EXPECT_FALSE(fs::exists(folder));  // an empty batch creates nothing
    // One batch for three day files, 6, 7 and 4 March, and not in order of time. The first two
    // events are only one millisecond apart, across midnight.
    const std::vector<AnalyticsEvent> batch{ev("late", k7March2025 - 1, json::Value{{"v", "1"}, {"a", 2}}),
                                            ev("early", k7March2025), ev("old", k7March2025 - 3 * kUsageDay)};
    ASSERT_TRUE(save_analytics_events(folder, batch));
    ASSERT_TRUE(save_analytics_events(folder, {batch[1]}));  // appended again, not deduplicated
    EXPECT_EQ(read_usage_file(folder / "events_2025-03-06.jsonl"),
              R"({"event":"late","properties":{"a":2,"v":"1"},"timestamp":1741305599999,"session_id":"s1"})" "\n");
    EXPECT_EQ(read_usage_file(folder / "events_2025-03-07.jsonl"),
              std::string(R"({"event":"early","properties":null,"timestamp":1741305600000,"session_id":"s1"})" "\n") +
                  R"({"event":"early","properties":null,"timestamp":1741305600000,"session_id":"s1"})" "\n");
    // A hand-edited line and a CRLF line: the broken one is skipped, the other read.
    {
        // Added by hand behind the saved line. The CRLF event lies one second before midnight, so
        // it belongs to this day and sorts after "late". It has no properties key, which must not
        // make it unreadable.
        std::ofstream out(folder / "events_2025-03-06.jsonl", std::ios::app | std::ios::binary);
        out << "{broken\n" << R"({"event":"crlf","timestamp":1741305599000,"session_id":"s"})" << "\r\n";
    }
    // Five milliseconds into 7 March. The days are calendar days that include today: 1 is 7 March
    // alone, 2 adds 6 March, and 7 goes back to 1 March and so reaches "old" on 4 March.
    const auto now = k7March2025 + 5;
    EXPECT_EQ(names(list_analytics_events(folder, 1, now)), (std::vector<std::string>{"early", "early"}));
    EXPECT_EQ(names(list_analytics_events(folder, 2, now)), (std::vector<std::string>{"early", "early", "late", "crlf"}));
    EXPECT_EQ(names(list_analytics_events(folder, 7, now)).back(), "old");
    EXPECT_TRUE(list_analytics_events(folder, 0, now).empty());
    // The five are early twice, late, crlf and old.
    EXPECT_EQ(list_analytics_events(folder, UINT32_MAX, now).size(), 5u);  // capped, no calendar overflow
    ASSERT_TRUE(clear_analytics(folder));
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_TRUE(list_analytics_events(folder, 7, now).empty());
    // Clearing a folder that is already gone still succeeds.
    EXPECT_TRUE(clear_analytics(folder));
}

TEST(UsageEvents, ConcurrentSavesKeepEveryLineWhole) {
    qm_test::TempDir dir("qm-usage");
    std::vector<std::thread> threads;
    // Four threads with five saves of 50 events make the 1000 lines expected below. Each name has
    // 2000 characters, so a batch exceeds 100,000 bytes; if two batches were interleaved, lines
    // would break, the listing would skip them and the count would fall short.
    for (int t = 0; t < 4; ++t) {
        // t is captured by value because the loop changes it while the threads are running.
        threads.emplace_back([&, t] {
            std::vector<AnalyticsEvent> batch(50, ev(std::string(2000, static_cast<char>('a' + t)), k7March2025));
            for (int i = 0; i < 5; ++i) ASSERT_TRUE(save_analytics_events(dir.path, batch));
        });
    }
    // Every thread must be joined before the count, and before the vector goes: destroying a
    // joinable std::thread ends the program.
    for (auto& t : threads) t.join();
    EXPECT_EQ(list_analytics_events(dir.path, 1, k7March2025).size(), 1000u);
}

// A save cut short (disk full, a kill) leaves a last line without its line feed; the next
// save must start a line of its own, or the event it appends is glued to the rest and lost.
TEST(UsageEvents, ASaveAfterACutShortLineKeepsItsEvents) {
    qm_test::TempDir dir("qm-usage");
    // The cut line is lost but must not take the next event with it. The whole line lacks only its
    // line feed and must still be read, so it cannot simply be overwritten or dropped.
    struct Case {
        std::string existing, why;
        std::vector<std::string> listed;
    } cases[] = {
        {R"({"event":"cut","properties":nu)", "a line cut short", {"next"}},
        {R"({"event":"whole","timestamp":1741305600001,"session_id":"s"})", "a whole line without its line feed",
         {"whole", "next"}},
        {"", "an empty file", {"next"}},
    };
    for (const auto& c : cases) {
        // c refers into the array, so the subtraction gives the row's index, and each row gets its
        // own folder: a0, a1, a2.
        const auto folder = dir.path / ("a" + std::to_string(&c - cases));
        fs::create_directories(folder);
        std::ofstream(folder / "events_2025-03-07.jsonl", std::ios::binary) << c.existing;
        ASSERT_TRUE(save_analytics_events(folder, {ev("next", k7March2025)})) << c.why;
        EXPECT_EQ(names(list_analytics_events(folder, 1, k7March2025)), c.listed) << c.why;
        const auto text = read_usage_file(folder / "events_2025-03-07.jsonl");
        EXPECT_TRUE(text.ends_with(R"("session_id":"s1"})" "\n")) << c.why;
        // A separating line feed belongs only after an unfinished line; an extra one would leave a
        // blank line.
        EXPECT_EQ(text.find("\n\n"), std::string::npos) << c.why;
    }
}

TEST(FeedbackFiles, SubmitWritesOneExclusiveFileASubmission) {
    qm_test::TempDir dir("qm-feedback");
    const auto folder = dir.path / "feedback";
    // Category words are matched exactly, in lower case. An unknown or empty word is stored as bug
    // instead of being refused.
    struct Case {
        std::string category, stored;
    } cases[] = {{"question", "question"}, {"suggestion", "suggestion"}, {"Suggestion", "bug"}, {"", "bug"}};
    // Each submission gets its own second, so the file names do not collide and the order of the
    // listing is known.
    std::int64_t t = 1'700'000'000;
    for (const auto& c : cases) {
        auto path = submit_feedback(folder, {c.category, "hi", std::nullopt, "0.1.0"}, t++);
        ASSERT_TRUE(path) << path.error().message;
        auto back = decode_feedback(read_usage_file(*path));
        ASSERT_TRUE(back);
        EXPECT_EQ(feedback_category_word(back->category), c.stored);
    }
    // Two in one second: the second gets a suffix, the first is kept.
    auto first = submit_feedback(folder, {"bug", "first", "data:image/jpeg;base64,/9j/4A==", "0.1.0"}, 1'800'000'000);
    auto second = submit_feedback(folder, {"bug", "second", std::nullopt, "0.1.0"}, 1'800'000'000);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->filename(), "feedback_1800000000.json");
    EXPECT_EQ(second->filename(), "feedback_1800000000_1.json");
    // Fixes the whole text: two-space indent, this order of keys, slashes not escaped, and no line
    // feed at the end.
    EXPECT_EQ(read_usage_file(*first), "{\n  \"category\": \"bug\",\n  \"message\": \"first\",\n"
                            "  \"screenshot\": \"data:image/jpeg;base64,/9j/4A==\",\n  \"app_version\": \"0.1.0\",\n"
                            "  \"os\": \"linux\",\n  \"timestamp\": 1800000000\n}");
    // Foreign files: other names with the json extension count, other extensions and bad ones do not.
    std::ofstream(folder / "mine.json") << R"({"category":"bug","message":"m","app_version":"v","os":"x","timestamp":5})";
    std::ofstream(folder / "upper.JSON") << R"({"category":"bug","message":"u","app_version":"v","os":"x","timestamp":6})";
    // Submitting turns an unknown category into bug, but reading a file is stricter: this one is
    // left out of the list.
    std::ofstream(folder / "other.json") << R"({"category":"other","message":"o","app_version":"v","os":"x","timestamp":7})";
    // To std::filesystem a name that is only a leading dot and letters has no extension, so this
    // is not a json file.
    std::ofstream(folder / ".json") << R"({"category":"bug","message":"dot","app_version":"v","os":"x","timestamp":8})";
    fs::create_directories(folder / "dir.json");
    auto list = list_feedback(folder);
    ASSERT_TRUE(list) << list.error().message;
    std::vector<std::string> messages;
    for (const auto& f : *list) messages.push_back(f.message);
    // Newest first, so the file with timestamp 5 comes last. "second" and "first" share a
    // timestamp, and still the later submission leads.
    EXPECT_EQ(messages, (std::vector<std::string>{"second", "first", "hi", "hi", "hi", "hi", "m"}));
    ASSERT_TRUE(clear_feedback(folder));
    EXPECT_TRUE(list_feedback(folder)->empty());
}

// A save killed half way (here by the file-size limit, whose signal ends the process in the
// middle of the write) must leave no half feedback file under a feedback name: the listing
// would skip it, and the name stays taken by a file that never reads.
TEST(FeedbackFiles, ASaveKilledHalfWayLeavesNoHalfFile) {
    qm_test::TempDir dir("qm-feedback");
    const auto folder = dir.path / "feedback";
    constexpr std::int64_t kAt = 1'800'000'000;
    // The save runs in a child process because the signal meant to cut it short would otherwise
    // end the test program itself.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Writing past 4096 bytes raises SIGXFSZ, and the screenshot is about 200,000. The default
        // action is restored because an ignored signal would only make the write fail, which is
        // another case. The core limit avoids a dump. If the save does return, _exit leaves
        // without running destructors, so the child does not delete the folder the parent still
        // uses.
        const rlimit no_core{0, 0}, small{4096, 4096};
        ::setrlimit(RLIMIT_CORE, &no_core);
        ::signal(SIGXFSZ, SIG_DFL);
        ::setrlimit(RLIMIT_FSIZE, &small);
        (void)submit_feedback(folder, {"bug", "a long screenshot", "data:image/jpeg;base64,/9j/" + std::string(200'000, 'A'), "0.1.0"}, kAt);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Without this check the test would pass for nothing if the save had finished or failed in the
    // ordinary way.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << "the save was not cut short";
    EXPECT_FALSE(fs::exists(folder / "feedback_1800000000.json"));
    // The same second as the killed save. Getting the name without a suffix shows that the name is
    // still free.
    auto again = submit_feedback(folder, {"bug", "again", std::nullopt, "0.1.0"}, kAt);
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(again->filename(), "feedback_1800000000.json");
    auto list = list_feedback(folder);
    ASSERT_TRUE(list) << list.error().message;
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ(list->front().message, "again");
}

// What the dialog makes passes the bounds; nothing refused reaches the folder.
TEST(FeedbackFiles, TheDialogsOwnFeedbackFitsAndARefusalWritesNothing) {
    qm_test::TempDir dir("qm-feedback");
    const auto folder = dir.path / "feedback";
    // 2,000 characters but 6,000 bytes, so a limit counted in bytes would refuse what is allowed
    // here.
    std::string chinese;
    for (int i = 0; i < 2000; ++i) chinese += "图";
    struct Case { FeedbackIn in; bool fits; const char* why; };
    // The size limit is on the whole data URL. Its head has 23 characters and /9j/ four, so 27 +
    // 2,097,152 - 28 is 2,097,151, one under 2 MiB. Base64 grows in groups of four, so the next
    // possible length is 2,097,155, three over. The type named in the URL must also match the
    // image data.
    const Case cases[] = {
        {{"bug", chinese, std::nullopt, "0.1.0"}, true, "2,000 characters of 3 bytes each"},
        {{"bug", chinese + "图", std::nullopt, "0.1.0"}, false, "2,001 characters"},
        {{"bug", "m", "data:image/png;base64,iVBORw0KGgo=", "0.1.0"}, true, "a PNG"},
        {{"bug", "m", "data:image/png;base64,/9j/4A==", "0.1.0"}, false, "a JPEG called a PNG"},
        {{"bug", "m", "data:image/jpeg;base64,/9j/" + std::string((2u << 20) - 28, 'A'), "0.1.0"}, true, "a byte under 2 MiB"},
        {{"bug", "m", "data:image/jpeg;base64,/9j/" + std::string((2u << 20) - 24, 'A'), "0.1.0"}, false, "3 bytes over"},
    };
    std::int64_t at = 1'700'000'000;
    for (const auto& c : cases) {
        auto path = submit_feedback(folder, c.in, at++);
        EXPECT_EQ(path.has_value(), c.fits) << c.why << ": " << (path ? path->string() : path.error().message);
    }
    // The three rows that fit; a refused one that had left a readable file would raise the count.
    EXPECT_EQ(list_feedback(folder)->size(), 3u);
}
