/*
 * Runs the search and listing commands through a Dispatcher in a process with no model loaded and
 * no library open, so the outcome rests on argument checking and on the fallback answers. Each
 * case names a command with its arguments and compares the complete answer or error text. The
 * cases show an order: arguments are read first, and only then does a missing model, database or
 * result cache decide the answer. Some commands report the missing database as an error, while
 * others answer an empty list, an empty page or zero.
 */
#include "app/ipc/search_ipc.hpp"

#include <limits>
#include <thread>

#include <gtest/gtest.h>

#include "app/ipc/listing_ipc.hpp"
#include "common/thread_executors.hpp"
#include "ml/hub.hpp"

namespace app = qm::app;
using qm::app::Dispatcher;
using qm_test::thread_executors;

// The process-wide page cache is untouched by the other tests of this binary. No model is
// loaded in it: a long query (one text, no prompts) answers the provider's not-ready text.
TEST(SearchIpc, ArgumentsAreCheckedAndAnswersCarryTheServiceTexts) {
    Dispatcher d(nullptr, thread_executors());
    app::register_search_commands(d, qm::ml::ai_hub());
    struct Case { const char* command; nlohmann::json args; const char* error; const char* why; };
    // 18446744073709551616 is 2^64, one more than an unsigned 64-bit integer holds. The parser
    // turns it into a floating number, which is why the error speaks of a number of the wrong
    // type; it is given as text because no standard C++ integer type holds it. The largest value
    // that does fit, 2^64 - 1, gets past the argument reader as topK and offset at once, although
    // their sum would overflow.
    const Case cases[] = {
        {"search", {{"keyword", "a cat on the grass"}, {"topK", 10}}, "AI 引擎未就绪", "no model loaded yet"},
        {"search", {{"keyword", "cat"}},
         "invalid args `topK` for command `search`: command search missing required key topK", "topK missing"},
        {"search", {{"keyword", "cat"}, {"topK", 10}, {"offset", -1}},
         "invalid args `offset` for command `search`: invalid value: integer `-1`, expected an unsigned integer",
         "negative offset"},
        {"search", {{"keyword", "cat"}, {"topK", nlohmann::json::parse("18446744073709551616")}},
         "invalid args `topK` for command `search`: invalid type: number, expected an integer",
         "topK beyond 64 bits is refused before anything runs"},
        {"search",
         {{"keyword", "a cat on the grass"}, {"topK", std::numeric_limits<std::uint64_t>::max()},
          {"offset", std::numeric_limits<std::uint64_t>::max()}},
         "AI 引擎未就绪", "the largest topK and offset are taken as they are"},
        {"search", {{"keyword", 3}, {"topK", 10}},
         "invalid args `keyword` for command `search`: invalid type: number, expected a string", "keyword not text"},
        {"search_next_page", {{"searchId", 1}, {"page", 0}}, "No search cache available", "nothing published"},
        {"search_next_page", {{"searchId", 1}, {"page", 1.5}},
         "invalid args `page` for command `search_next_page`: invalid type: number, expected an integer",
         "fractional page"},
    };
    for (const auto& c : cases) {
        auto r = d.call(c.command, c.args);
        // No case here may succeed, so a value in place of an error ends the test before error()
        // is asked of it.
        ASSERT_FALSE(r) << c.why;
        EXPECT_EQ(r.error().message, c.error) << c.why;
    }
}

// No library database in this process: the commands answer their not-open texts or empty values,
// and argument errors come before any of that.
TEST(SearchIpc, CompositeListingAndCounterCommandsWithoutALibrary) {
    Dispatcher d(nullptr, thread_executors());
    app::register_search_commands(d, qm::ml::ai_hub());
    app::register_listing_commands(d);
    // filters is a list holding one condition object. The whole value serves as a query with
    // filters only, and its filters are taken out again below to stand beside a text.
    const nlohmann::json camera = {{"semantic", nullptr}, {"filters", {{{"type", "camera"}, {"model", "X"}}}}};
    struct Case { const char* command; nlohmann::json args; std::string want; const char* why; };
    // Filters alone and a text with filters stop at different database checks, hence the two error
    // texts. An empty query asks for nothing and gets an empty page without needing a database.
    // The query may also come as an array, but three places are too many.
    const Case cases[] = {
        {"composite_search", {{"query", nlohmann::json::object()}, {"topK", 10}},
         R"({"results":[],"hasMore":false,"searchId":0,"total":0,"totalMatches":0,"capped":false,"incomplete":false})", "nothing asked"},
        {"composite_search", {{"query", camera}, {"topK", 10}}, "error: 数据库未初始化", "filters only"},
        {"composite_search", {{"query", {{"semantic", "cat"}, {"filters", camera["filters"]}}}, {"topK", 10}},
         "error: DB 未初始化", "text and filters count first"},
        {"composite_search", {{"query", {"cat", nlohmann::json::array(), 1}}, {"topK", 10}},
         "error: invalid args `query` for command `composite_search`: invalid length 3, expected fewer elements in array",
         "an array of three"},
        {"composite_search", {{"query", {{"filters", nullptr}}}, {"topK", 10}},
         "error: invalid args `query` for command `composite_search`: invalid type: null, expected a sequence",
         "null filters"},
        {"composite_search", {{"query", {{"filters", {{{"type", "rating_min"}, {"value", 4.5}}}}}}, {"topK", 10}},
         "error: invalid args `query` for command `composite_search`: invalid type: floating point `4.5`, expected u32",
         "a condition the reader refuses"},
        {"composite_search", {{"query", "cat"}, {"topK", 10}},
         "error: invalid args `query` for command `composite_search`: invalid type: string \"cat\", expected struct "
         "CompositeQuery",
         "neither object nor array"},
        {"composite_search", {{"query", nlohmann::json::object()}},
         "error: invalid args `topK` for command `composite_search`: command composite_search missing required key topK",
         "topK required"},
        {"get_recent_photos", {{"sort", "Datetime"}},
         "error: invalid args `sort` for command `get_recent_photos`: unknown variant `Datetime`, expected one of "
         "`datetime`, `dimensions`, `path`, `rating`, `name`",
         "sort words are exact; refused before the database wait"},
        {"get_recent_photos", {{"dir", "up"}},
         "error: invalid args `dir` for command `get_recent_photos`: unknown variant `up`, expected `desc` or `asc`",
         "unknown direction"},
        {"get_photos_by_tag", {{"tag", "cat"}},
         R"({"results":[],"hasMore":false,"searchId":0,"total":0,"totalMatches":0,"capped":false,"incomplete":false})", "empty page"},
        {"get_photos_by_paths", {{"paths", {"/a"}}}, "[]", "empty list"},
        {"get_photos_by_paths", {{"paths", "/a"}},
         "error: invalid args `paths` for command `get_photos_by_paths`: invalid type: string \"/a\", expected a sequence",
         "paths must be a list"},
        {"get_on_this_day_photos", nlohmann::json::object(), "[]", "empty list"},
        {"get_photo_total", nlohmann::json::object(), "error: relational_db 未初始化", "no database"},
        {"dedup_index", nlohmann::json::object(), "error: relational_db 未初始化", "no database"},
        {"get_db_count", nlohmann::json::object(), "0", "no vector store"},
    };
    for (const auto& c : cases) {
        auto r = d.call(c.command, c.args);
        // Success and failure become one text, so a single column holds both. The JSON is compared
        // as text, which makes the order of its members part of what is tested.
        const std::string got = r ? r->str() : "error: " + r.error().message;
        EXPECT_EQ(got, c.want) << c.why;
    }
    auto info = d.call("get_inference_info");
    ASSERT_TRUE(info) << info.error().message;
    // The values of engine_name and model_dir are left open. Compared are the opening of the
    // object and the run of members between those two values, which must report no loaded model
    // and no images.
    EXPECT_TRUE(info->str().starts_with(R"({"engine_name":")")) << info->str();
    EXPECT_NE(info->str().find(R"(,"clip_model_loaded":false,"image_count":0,"model_dir":)"), std::string::npos)
        << info->str();
}
