// The tagging and auto-categorising commands through the dispatcher, before the library opens.
#include "app/ipc/tagging_ipc.hpp"

#include <gtest/gtest.h>

#include "common/thread_executors.hpp"

namespace {

// Turns a result into one string, "ok " plus the answer or "error " plus the message, so one
// comparison covers both outcomes. The args must be well-formed JSON, because parse throws on
// anything else.
std::string tagging_answer(qm::app::Dispatcher& d, const std::string& command, const std::string& args) {
    auto r = d.call(command, nlohmann::json::parse(args));
    return r ? "ok " + r->str() : "error " + r.error().message;
}

TEST(TaggingIpc, ArgumentsAreCheckedFirstThenTheMissingLibraryIsNamed) {
    qm::app::Dispatcher d(nullptr, qm_test::thread_executors());
    qm::app::register_tagging_commands(d);
    for (const char* bad : {R"({"topK":1.5})", R"({"topK":-1})", R"({"threshold":"x"})"}) {
        // rfind with position 0 can match only at the start, so it works as a prefix test: 0 on a
        // match, npos otherwise.
        EXPECT_EQ(tagging_answer(d, "auto_tag", bad).rfind("error invalid args `", 0), 0u) << bad;
    }
    EXPECT_EQ(tagging_answer(d, "auto_classify", R"({"threshold":"x"})").rfind("error invalid args `", 0), 0u);
    for (const char* cmd : {"auto_categorize_preview", "auto_categorize_apply"}) {
        EXPECT_EQ(tagging_answer(d, cmd, R"({"sampleLimit":-3})").rfind("error invalid args `", 0), 0u) << cmd;
        // A null limit passes the argument check just as an absent one does, so both rows get as
        // far as the missing library, while -3 stops before it.
        EXPECT_EQ(tagging_answer(d, cmd, R"({"sampleLimit":null})"), "error DB 未初始化") << cmd;
        EXPECT_EQ(tagging_answer(d, cmd, "{}"), "error DB 未初始化") << cmd;
    }
    EXPECT_EQ(tagging_answer(d, "undo_auto_categorize", "{}"), "error DB 未初始化");
    // No CLIP model in this data folder: that is said before the library is asked for vectors.
    EXPECT_EQ(tagging_answer(d, "auto_tag", "{}"), "error CLIP 模型未安装，无法生成 AI 标签，请先下载 AI 模型");
    EXPECT_EQ(tagging_answer(d, "auto_classify", "{}"), "error CLIP 模型未安装，无法生成 AI 标签，请先下载 AI 模型");
    EXPECT_EQ(tagging_answer(d, "forget_auto_tag", "{}").rfind("error invalid args `", 0), 0u) << "name is required";
}

}  // namespace
