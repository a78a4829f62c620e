/*
 * Sends good and bad arguments to the search commands through a Dispatcher and compares the exact
 * error texts, so that argument faults and the service's own refusals stay distinct for the
 * caller.
 */
#include "app/search_ipc.hpp"

#include <thread>

#include <gtest/gtest.h>

using namespace qm;
using qm::app::Dispatcher;

namespace {

// Both executor slots share one callable, which runs each job on its own detached thread. Nothing
// joins these threads, so a job must own whatever it uses.
app::Executors thread_executors() {
    app::Executor spawn = [](app::Job job) { std::thread(std::move(job)).detach(); };
    return app::Executors{spawn, spawn};
}

}  // namespace

// The process-wide page cache is untouched by the other tests of this binary.
TEST(SearchIpc, ArgumentsAreCheckedAndAnswersCarryTheServiceTexts) {
    Dispatcher d(nullptr, thread_executors());
    app::register_search_commands(d);
    struct Case { const char* command; nlohmann::json args; const char* error; const char* why; };
    // Rows with well-formed arguments get past the checks and fail in the service, as no embedder
    // is bound and no page is published. The others must be stopped earlier, with the offending
    // key named.
    const Case cases[] = {
        {"search", {{"keyword", "cat"}, {"topK", 10}}, "AI 引擎未就绪", "no embedder bound yet"},
        {"search", {{"keyword", "cat"}},
         "invalid args `topK` for command `search`: command search missing required key topK", "topK missing"},
        {"search", {{"keyword", "cat"}, {"topK", 10}, {"offset", -1}},
         "invalid args `offset` for command `search`: invalid value: integer `-1`, expected an unsigned integer",
         "negative offset"},
        {"search", {{"keyword", 3}, {"topK", 10}},
         "invalid args `keyword` for command `search`: invalid type: number, expected a string", "keyword not text"},
        {"search_next_page", {{"searchId", 1}, {"page", 0}}, "No search cache available", "nothing published"},
        {"search_next_page", {{"searchId", 1}, {"page", 1.5}},
         "invalid args `page` for command `search_next_page`: invalid type: number, expected an integer",
         "fractional page"},
    };
    for (const auto& c : cases) {
        auto r = d.call(c.command, c.args);
        // Stops at an unexpected success, since the next line reads an error that would not exist.
        ASSERT_FALSE(r) << c.why;
        EXPECT_EQ(r.error().message, c.error) << c.why;
    }
}
