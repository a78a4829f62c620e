/*
 * Checks the command table against its fixed names, then drives a Dispatcher through its path: a
 * handler is registered under a name, call or dispatch looks the name up, runs the handler on the
 * caller or on an executor, and answers with its value or an error text. The command's answer kind
 * and the way it was registered decide the thread, which the tests see by recording thread ids or
 * executor tags. The later argument tests call read_arg and read_json_arg directly, without a
 * dispatcher. Variables the handlers capture are read once the answer has arrived.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <limits>
#include <set>
#include <thread>

#include "app/ipc/ipc_command_table.hpp"
#include "app/ipc/ipc_dispatcher.hpp"
#include "common/thread_executors.hpp"

using qm::app::Answer;
using qm::app::CallContext;
using qm::app::Dispatcher;
using qm::app::Executors;
using qm::app::IpcResult;
using nlohmann::json;
using qm_test::thread_executors;

TEST(CommandTable, HoldsTheFixedSetWithSeventeenAnsweredAtOnce) {
    // The Parts' 152 and get_folder_roots, the roots of the server-side folder browser (issue 21).
    const auto table = qm::app::command_table();
    // And forget_auto_tag, which takes a deleted name out of the stored tagging results; the
    // page memory's getter and setter (the page's remembered keys, whatever port serves it);
    // has_update_feed, which spares a build without a feed its background check.
    EXPECT_EQ(table.size(), 157u);
    std::set<std::string_view> at_once;
    for (const auto& c : table) {
        // "search" with its six letters sits on the lower bound; the 30-letter name in the next
        // test is one past the upper.
        EXPECT_GE(c.name.size(), 6u) << c.name;
        EXPECT_LE(c.name.size(), 29u) << c.name;
        if (c.answer == Answer::at_once) at_once.insert(c.name);
    }
    const std::set<std::string_view> expected = {
        "get_index_state",  "get_model_state",        "get_power_state",        "get_backfill_state",
        "get_ocr_backfill_state", "get_thumbnail_gen_state", "get_auto_categorize_state",
        "get_system_load_state",  "get_memory_pressure",     "get_embed_batch",   "search_suggest",
        "search_next_page", "get_changelog", "clear_behavior_data", "record_behavior_events",
        "notify_ui_ready",  "resolve_close_behavior"};
    EXPECT_EQ(at_once, expected);
}

TEST(CommandTable, MatchesNamesExactly) {
    struct Case { std::string name; bool found; const char* why; };
    // The 30 letters are one more than the longest name the size check above allows, 29.
    // "get_system_load" is also the beginning of "get_system_load_state", and both must be found
    // as themselves.
    const Case cases[] = {
        {"search", true, "a command"},
        {"Search", false, "case differs"},
        {"searc", false, "a prefix"},
        {"search ", false, "trailing blank"},
        {"", false, "empty"},
        {std::string(30, 'a'), false, "longer than any name"},
        {"get_system_load", true, "the task, not the watch getter"},
        {"get_system_load_state", true, "the watch getter"},
    };
    for (const auto& c : cases) EXPECT_EQ(qm::app::find_command(c.name) != nullptr, c.found) << c.why;
    const auto* info = qm::app::find_command("search");
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->args, "keyword,topK,offset,pageSize");
}

TEST(Dispatcher, UnknownAndUnregisteredNamesAnswerNotFound) {
    Dispatcher d(nullptr, thread_executors());
    // add answers false for a name outside the table, and calling that name afterwards fails just
    // like a name that was not added at all.
    EXPECT_FALSE(d.add("no_such_command", [](const CallContext&) -> IpcResult { return json(1); }));
    // "search" is in the table but has no handler in this dispatcher, and it gets the same text as
    // an unknown name. The empty name leaves two blanks in the message: "Command  not found".
    for (const char* name : {"no_such_command", "search", "Search", ""}) {
        auto r = d.call(name);
        ASSERT_FALSE(r) << name;
        EXPECT_EQ(r.error().message, fmt::format("Command {} not found", name));
    }
}

TEST(Dispatcher, ReadsArgumentsAndRejectsUnreadableOnes) {
    Dispatcher d(nullptr, thread_executors());
    std::atomic<int> ran{0};
    // The handler returns at the first argument that fails, so the error names searchId without
    // page being looked at, and the counter moves only once both reads have succeeded.
    ASSERT_TRUE(d.add("search_next_page", [&](const CallContext& c) -> IpcResult {
        auto id = c.arg<std::uint64_t>("searchId");
        if (!id) return std::unexpected(id.error());
        auto page = c.arg<std::uint64_t>("page");
        if (!page) return std::unexpected(page.error());
        ++ran;
        return json{{"searchId", *id}, {"page", *page}};
    }));
    struct Case { json args; std::string answer; const char* why; };
    // The object's members come out sorted by key, so page stands before searchId in the answers
    // although the handler names searchId first. A negative integer is told apart from a wrong
    // type: -1 is an invalid value, while text and 1.5 are an invalid type.
    const Case cases[] = {
        {{{"searchId", 7}, {"page", 2}, {"extra", true}}, R"({"page":2,"searchId":7})", "extra member ignored"},
        {{{"searchId", 7}, {"page", 2}, {"app", "x"}}, R"({"page":2,"searchId":7})", "app member ignored"},
        {{{"page", 2}},
         "invalid args `searchId` for command `search_next_page`: command search_next_page missing required key searchId",
         "missing key"},
        {{{"searchId", -1}, {"page", 0}},
         "invalid args `searchId` for command `search_next_page`: invalid value: integer `-1`, expected an unsigned integer",
         "negative count"},
        {{{"searchId", "7"}, {"page", 0}},
         "invalid args `searchId` for command `search_next_page`: invalid type: string, expected an integer",
         "text for a number"},
        {{{"searchId", 1.5}, {"page", 0}},
         "invalid args `searchId` for command `search_next_page`: invalid type: number, expected an integer",
         "a fraction"},
    };
    for (const auto& c : cases) {
        auto r = d.call("search_next_page", c.args);
        EXPECT_EQ(r ? r->str() : r.error().message, c.answer) << c.why;
    }
    EXPECT_EQ(ran.load(), 2);
}

// The result of read_arg has two layers here: the outer tells whether the read worked, the inner
// optional whether a value was given. Absence and null are both a successful read with an empty
// inner value.
TEST(Dispatcher, OptionalArgumentsAcceptAbsentAndNull) {
    const json args = {{"limit", nullptr}, {"prefix", "ab"}};
    auto limit = qm::app::read_arg<std::optional<std::uint32_t>>(args, "limit", "search_suggest");
    ASSERT_TRUE(limit);
    EXPECT_FALSE(limit->has_value());
    auto absent = qm::app::read_arg<std::optional<bool>>(args, "remember", "x");
    ASSERT_TRUE(absent);
    EXPECT_FALSE(absent->has_value());
    // Optional excuses a missing value, not a wrong type: the integer 1 is not taken for true.
    auto bad = qm::app::read_arg<std::optional<bool>>(json{{"remember", 1}}, "remember", "x");
    EXPECT_FALSE(bad);
}

TEST(Dispatcher, AListArgumentIsReadByTheRecordReader) {
    // The same argument read either way answers the same text: the record reader's, which names
    // the offending value, never the JSON library's exception text.
    struct Case { json value; const char* answer; const char* why; };
    // An empty answer marks a case that must read; the loop recognises it by its first character.
    const Case cases[] = {
        {json::array({"/p/a.jpg", "/p/b.jpg"}), "", "a list of texts"},
        {"x", "invalid args `paths` for command `smart_pick`: invalid type: string \"x\", expected a sequence",
         "a text for a list"},
        {json::array({1}), "invalid args `paths` for command `smart_pick`: invalid type: integer `1`, expected a string",
         "a number among the texts"},
        {json::array({"/p/a.jpg", nullptr}),
         "invalid args `paths` for command `smart_pick`: invalid type: null, expected a string", "a null among them"},
        {json{{"a", 1}}, "invalid args `paths` for command `smart_pick`: invalid type: map, expected a sequence",
         "an object for a list"},
    };
    for (const auto& c : cases) {
        const json args = {{"paths", c.value}};
        auto required = qm::app::read_arg<std::vector<std::string>>(args, "paths", "smart_pick");
        auto optional = qm::app::read_arg<std::optional<std::vector<std::string>>>(args, "paths", "smart_pick");
        if (*c.answer == '\0') {
            ASSERT_TRUE(required) << required.error().message;
            ASSERT_TRUE(optional && *optional) << c.why;
            EXPECT_EQ(*required, c.value.get<std::vector<std::string>>()) << c.why;
            EXPECT_EQ(**optional, *required) << c.why;
            continue;
        }
        ASSERT_FALSE(required) << c.why;
        ASSERT_FALSE(optional) << c.why;
        EXPECT_EQ(required.error().message, c.answer) << c.why;
        EXPECT_EQ(optional.error().message, c.answer) << c.why;
    }
}

TEST(Dispatcher, AFloatArgumentBeyondItsRangeIsRefused) {
    struct Case { json value; bool ok; const char* why; };
    // The accepted edge is the largest finite float, about 3.4028235e38, in either sign; 1e39 lies
    // past it. 1e-50 is below the smallest float above zero, about 1.4e-45, so it narrows to 0,
    // which still counts as finite in the check below.
    const Case cases[] = {
        {0.25, true, "a threshold"},
        {3.4028234663852886e38, true, "the largest float"},
        {-3.4028234663852886e38, true, "the most negative float"},
        {1e-50, true, "an underflow reads as zero"},
        {7, true, "an integer"},
        {1e39, false, "beyond float: narrowing it is undefined, never infinity"},
        {-1e300, false, "far beyond float, negative"},
        // No JSON text holds these, but an in-process caller's tree may: no threshold compares
        // with NaN, so it would pass every test or none.
        {std::numeric_limits<double>::quiet_NaN(), false, "not a number"},
        {-std::numeric_limits<double>::infinity(), false, "minus infinity"},
    };
    for (const auto& c : cases) {
        const json args = {{"threshold", c.value}};
        auto required = qm::app::read_arg<float>(args, "threshold", "auto_tag");
        auto optional = qm::app::read_arg<std::optional<float>>(args, "threshold", "auto_tag");
        EXPECT_EQ(required.has_value(), c.ok) << c.why;
        EXPECT_EQ(optional.has_value(), c.ok) << c.why;
        if (c.ok) {
            EXPECT_TRUE(std::isfinite(*required)) << c.why;
            continue;
        }
        EXPECT_TRUE(required.error().message.starts_with(
            "invalid args `threshold` for command `auto_tag`: invalid value: floating point `"))
            << required.error().message;
    }
    // The float bound belongs to the float reader: 1e300 passes unchanged as a double, but NaN and
    // infinity are refused for a double as well.
    auto wide = qm::app::read_arg<double>(json{{"threshold", 1e300}}, "threshold", "find_duplicates_all");
    ASSERT_TRUE(wide) << "a double holds any JSON number";
    EXPECT_EQ(*wide, 1e300);
    for (double odd : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
        auto r = qm::app::read_arg<double>(json{{"threshold", odd}}, "threshold", "find_duplicates_all");
        ASSERT_FALSE(r) << odd;
        EXPECT_TRUE(r.error().message.starts_with(
            "invalid args `threshold` for command `find_duplicates_all`: invalid value: floating point `"))
            << r.error().message;
    }
}

TEST(Dispatcher, AJsonArgumentIsReadInPlaceAsItsCopyReadsIt) {
    const std::string missing = "invalid args `query` for command `composite_search`: "
                                "command composite_search missing required key query";
    // want is the expected compact JSON, or a null pointer where the read must fail. The text
    // "null" is something else: a value that is present.
    struct Case { json args; const char* want; const char* why; };
    const Case cases[] = {
        {{{"query", {{"semantic", "猫"}, {"filters", json::array()}}}}, R"({"filters":[],"semantic":"猫"})", "an object"},
        {{{"query", nullptr}}, "null", "a null present is the value"},
        {{{"query", json::array({1, 2})}}, "[1,2]", "any JSON type"},
        {json::object(), nullptr, "absent"},
        {json::array({{{"query", 1}}}), nullptr, "arguments that are no object"},
    };
    for (const auto& c : cases) {
        // read_json_arg hands out a wrapper whose get() refers into the caller's tree, so the tree
        // must outlive the result; read_arg<json> gives a copy of its own.
        auto in_place = qm::app::read_json_arg(c.args, "query", "composite_search");
        auto copied = qm::app::read_arg<json>(c.args, "query", "composite_search");
        ASSERT_EQ(in_place.has_value(), c.want != nullptr) << c.why;
        ASSERT_EQ(copied.has_value(), c.want != nullptr) << c.why;
        if (!in_place) {
            EXPECT_EQ(in_place.error().message, missing) << c.why;
            EXPECT_EQ(copied.error().message, missing) << c.why;
            continue;
        }
        // Equal addresses prove that the member itself is handed out. operator[] on a const object
        // needs the key to exist, which the branch above has made sure of.
        EXPECT_EQ(&in_place->get(), &c.args["query"]) << "not a copy: " << c.why;
        EXPECT_EQ(in_place->get().dump(), c.want) << c.why;
        EXPECT_EQ(*copied, in_place->get()) << c.why;
    }
}

TEST(Dispatcher, AtOnceCommandsRunOnTheCallerAndTasksElsewhere) {
    Dispatcher d(nullptr, thread_executors());
    const auto caller = std::this_thread::get_id();
    std::thread::id sync_thread, task_thread;
    d.add("notify_ui_ready", [&](const CallContext&) -> IpcResult {
        sync_thread = std::this_thread::get_id();
        return json(nullptr);
    });
    // get_db_count is not among the seventeen at-once names, so it is a task and goes to an
    // executor.
    d.add("get_db_count", [&](const CallContext&) -> IpcResult {
        task_thread = std::this_thread::get_id();
        return json(3);
    });
    EXPECT_TRUE(d.call("notify_ui_ready"));
    EXPECT_EQ(d.call("get_db_count").value(), json(3));
    EXPECT_EQ(sync_thread, caller);
    EXPECT_NE(task_thread, caller);
}

TEST(Dispatcher, EachRegistrationRunsWhereItSays) {
    // The runtime has one thread a processor: code that waits must land on the blocking executor.
    std::atomic<int> last{0};
    // Builds an executor that stamps its tag and then runs the job on a new thread. The stamp
    // comes before job(), because the answer comes out of job() and the test reads the tag as soon
    // as it has it. After job() the detached thread does not touch last again.
    auto tagged = [&last](int tag) {
        return [&last, tag](qm::app::Job job) {
            std::thread([&last, tag, job = std::move(job)]() mutable {
                last = tag;
                job();
            }).detach();
        };
    };
    constexpr int kRuntime = 1, kBlocking = 2;
    Dispatcher d(nullptr, Executors{tagged(kRuntime), tagged(kBlocking)});
    const auto answer = [](const CallContext&) -> IpcResult { return json(nullptr); };
    ASSERT_TRUE(d.add("get_db_count", answer));
    ASSERT_TRUE(d.add_off_thread("restart_app", answer));
    d.add_extra("extra_task", Answer::task, answer);
    d.add_extra_off_thread("extra_slow", answer);
    struct Case { const char* command; int place; const char* why; };
    const Case cases[] = {
        {"get_db_count", kRuntime, "a table task"},
        {"restart_app", kBlocking, "a table command that waits"},
        {"extra_task", kRuntime, "an extra task"},
        {"extra_slow", kBlocking, "an extra command that holds its thread"},
    };
    for (const auto& c : cases) {
        // Zero is neither tag, so a call that went past both executors cannot pass on the tag left
        // by the case before.
        last = 0;
        ASSERT_TRUE(d.call(c.command)) << c.why;
        EXPECT_EQ(last.load(), c.place) << c.why;
    }
}

TEST(Dispatcher, AWaitingCallerRunsAListingItselfAndAResponderGetsItFromTheBlockingExecutor) {
    std::atomic<int> last{0};
    // Starts at -1 to tell a nested call that did not happen from one that used no executor, which
    // would store 0.
    std::atomic<int> nested_place{-1};
    auto tagged = [&last](int tag) {
        return [&last, tag](qm::app::Job job) {
            std::thread([&last, tag, job = std::move(job)]() mutable {
                last = tag;
                job();
            }).detach();
        };
    };
    constexpr int kRuntime = 1, kBlocking = 2;
    Dispatcher d(nullptr, Executors{tagged(kRuntime), tagged(kBlocking)});
    const auto caller = std::this_thread::get_id();
    std::thread::id ran_on;
    // The handler echoes n, so the answers 7, 5 and 3 below show which of the three calls produced
    // them.
    ASSERT_TRUE(d.add_caller_waits("get_recent_photos", [&](const CallContext& c) -> IpcResult {
        ran_on = std::this_thread::get_id();
        return json(c.args().value("n", 0));
    }));
    EXPECT_FALSE(d.add_caller_waits("no_such_command", [](const CallContext&) -> IpcResult { return json(1); }));
    // A job already on an executor that calls the listing must not hold its thread for it.
    ASSERT_TRUE(d.add("get_db_count", [&](const CallContext&) -> IpcResult {
        // The runtime executor stamped 1 before this handler began. Clearing it here leaves in
        // last just what the nested call causes: 2 when it moves to the blocking executor, 0 when
        // it runs in place.
        last = 0;
        auto r = d.call("get_recent_photos", json{{"n", 3}});
        nested_place = last.load();
        return r ? *r : qm::json::Text();
    }));

    auto direct = d.call("get_recent_photos", json{{"n", 7}});
    ASSERT_TRUE(direct);
    EXPECT_EQ(direct->str(), "7");
    EXPECT_EQ(ran_on, caller) << "the waiting caller runs it";
    EXPECT_EQ(last.load(), 0) << "no executor was asked";

    // dispatch answers through the callback, so a promise carries the result back and get() blocks
    // until it is set. The handler writes ran_on before that, which makes the read of it below
    // ordered.
    std::promise<IpcResult> sent;
    auto answered = sent.get_future();
    d.dispatch("get_recent_photos", json{{"n", 5}}, [&](IpcResult r) { sent.set_value(std::move(r)); });
    EXPECT_EQ(answered.get()->str(), "5");
    EXPECT_EQ(last.load(), kBlocking) << "a responder's answer is worked out on the blocking executor";
    EXPECT_NE(ran_on, caller);

    auto nested = d.call("get_db_count");
    ASSERT_TRUE(nested);
    EXPECT_EQ(nested->str(), "3");
    EXPECT_EQ(nested_place.load(), kBlocking) << "called from a runtime job, the listing still hops";
}

TEST(Dispatcher, LongTaskDoesNotDelayAnAtOnceCommandSentAfterIt) {
    Dispatcher d(nullptr, thread_executors());
    std::promise<void> release;
    // A shared future can be copied, which a plain future cannot, so the handler keeps its own by
    // value and stays copyable itself.
    auto released = release.get_future().share();
    d.add("embed_images_stream", [released](const CallContext&) -> IpcResult {
        released.wait();
        return json("done");
    });
    d.add("get_index_state", [](const CallContext&) -> IpcResult { return json::object(); });
    std::promise<IpcResult> long_answer;
    auto long_future = long_answer.get_future();
    // The handler cannot finish before release is set, so this task is sure to be open when the
    // next command is sent.
    d.dispatch("embed_images_stream", json::object(),
               [&](IpcResult r) mutable { long_answer.set_value(std::move(r)); });
    EXPECT_TRUE(d.call("get_index_state"));
    EXPECT_EQ(long_future.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    // Without this the handler would go on waiting, and get() below with it.
    release.set_value();
    EXPECT_EQ(long_future.get().value(), json("done"));
}

TEST(Dispatcher, ExceptionsBecomeTheErrorText) {
    Dispatcher d(nullptr, thread_executors());
    // get_db_count is a task, so the throw happens away from the calling thread; it has to be
    // caught there and carried back as an error whose message is the text of what().
    d.add("get_db_count", [](const CallContext&) -> IpcResult { throw std::runtime_error("boom"); });
    auto r = d.call("get_db_count");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "boom");
}
