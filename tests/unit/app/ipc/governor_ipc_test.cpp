/*
 * Tests the governor's commands through a dispatcher, and the text form of its status record on
 * its own. The command tests share a fixture that skips them unless an environment variable is
 * set, because they change process-wide state and a file in the data folder. The record test needs
 * neither and runs everywhere. Answers are compared as text wherever key order or number format
 * matters, since parsing would lose both.
 */
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "app/ipc/governor_ipc.hpp"
#include "app/ipc/ipc_dispatcher.hpp"
#include "core/governor/governor_config.hpp"
#include "records/governor_status_record.hpp"

namespace {

using nlohmann::json;

// These reach the process-wide governor, whose governor.json lies under the roaming folder:
// they run only in their own CTest entry, which points XDG_DATA_HOME into the build tree.
class GovernorIpc : public testing::Test {
protected:
    // A skip here also keeps the test body from running, so the bodies may dereference dispatcher_
    // unchecked. It is optional so that nothing is built or registered before the guard has
    // passed. Jobs run inline, so each call is finished when it returns.
    void SetUp() override {
        if (std::getenv("QM_GOVERNOR_IPC") == nullptr) GTEST_SKIP() << "runs as governor_ipc with its own data folder";
        auto inline_exec = [](qm::app::Job job) { job(); };
        dispatcher_.emplace(nullptr, qm::app::Executors{inline_exec, inline_exec});
        qm::app::register_governor_commands(*dispatcher_);
    }
    std::optional<qm::app::Dispatcher> dispatcher_;
};

// Needs a data folder without a governor.json: the first answer must be the defaults, and the file
// must still be absent after the refused calls. The last call here writes one.
TEST_F(GovernorIpc, ConfigRoundTripThroughTheFile) {
    auto initial = dispatcher_->call("get_governor_config");
    ASSERT_TRUE(initial);
    EXPECT_EQ(initial->str(), R"({"cpu_threshold":0.85,"memory_threshold":0.8})");

    struct Case { json args; const char* error; const char* why; };
    // The config may be an array, CPU first, or an object with named keys. In the first case both
    // values are out of range, 0.29 below 0.30 and 1.5 above 0.99, and the CPU message must win.
    // Wrong shape, missing key and missing argument all end in the same invalid-args error.
    const Case cases[] = {
        {json{{"config", json::array({0.29, 1.5})}}, "CPU threshold must be between 30% and 99%", "range, CPU first"},
        {json{{"config", {{"cpu_threshold", 0.5}, {"memory_threshold", 1.0}}}},
         "Memory threshold must be between 30% and 99%", "memory range"},
        {json{{"config", "0.5"}}, "invalid args `config` for command `set_governor_config`", "wrong shape"},
        {json{{"config", {{"cpu_threshold", 0.5}}}}, "invalid args `config`", "missing key"},
        {json::object(), "invalid args `config`", "no argument"},
    };
    for (const auto& c : cases) {
        auto r = dispatcher_->call("set_governor_config", c.args);
        ASSERT_FALSE(r) << c.why;
        EXPECT_NE(r.error().message.find(c.error), std::string::npos) << c.why << ": " << r.error().message;
    }
    EXPECT_FALSE(std::filesystem::exists(qm::core::governor_config_path())) << "refused calls write nothing";

    auto set = dispatcher_->call("set_governor_config", json{{"config", json::array({0.6, 0.7})}});
    ASSERT_TRUE(set) << set.error().message;
    EXPECT_TRUE(set->is_null());
    // The new values are read back twice, through the command and then from the file, so a change
    // that reached only one of them would fail.
    EXPECT_EQ(dispatcher_->call("get_governor_config")->str(), R"({"cpu_threshold":0.6,"memory_threshold":0.7})");
    auto stored = qm::core::load_governor_config(qm::core::governor_config_path());
    // Compared with float literals, because 0.6f and the double 0.6 are different values; the
    // file's text must restore the exact float.
    EXPECT_EQ(stored.cpu_threshold, 0.6f);
    EXPECT_EQ(stored.memory_threshold, 0.7f);
}

// The load figures vary by machine, so only the keys, their order and a positive memory total are
// checked.
TEST_F(GovernorIpc, LoadActivityAndBlurhashCommands) {
    auto load = dispatcher_->call("get_system_load");
    ASSERT_TRUE(load) << load.error().message;
    // The answer is the record's text: its keys in the record's order, not sorted.
    std::size_t at = 0;
    for (const char* key : {"cpu_usage", "process_memory_mb", "total_memory_mb", "memory_usage", "is_throttled",
                            "active_permits", "max_concurrent", "active_workers"}) {
        // The search includes the quotes and the colon, so only a whole key matches. The first key
        // is found at 1, after the brace, which satisfies the strict comparison with 0.
        const auto found = load->str().find(std::string("\"") + key + "\":");
        ASSERT_NE(found, std::string::npos) << key << " in " << load->str();
        EXPECT_GT(found, at) << key << " comes after the keys before it: " << load->str();
        at = found;
    }
    EXPECT_GT(load->value()["total_memory_mb"].get<double>(), 0.0);

    EXPECT_TRUE(dispatcher_->call("report_user_activity")->is_null());
    EXPECT_TRUE(dispatcher_->call("set_blurhash_paused", json{{"paused", true}})->is_null());
    // The string "yes" must be refused, not converted to a boolean.
    EXPECT_FALSE(dispatcher_->call("set_blurhash_paused", json{{"paused", "yes"}}));
}

TEST(GovernorStatusRecord, KeysInTheirOrder) {
    qm::GovernorStatus s;
    s.cpu_usage = 0.85f;
    s.process_memory_mb = 512;
    s.total_memory_mb = 16384;
    s.memory_usage = 0.03125f;
    s.is_throttled = true;
    s.active_permits = 1;
    s.max_concurrent = 1;
    s.active_workers = 2;
    // Whole numbers keep their ".0", and 0.85f must print as 0.85, not with the extra digits it
    // shows when widened to a double.
    EXPECT_EQ(qm::governor_status_text(s),
              R"({"cpu_usage":0.85,"process_memory_mb":512.0,"total_memory_mb":16384.0,"memory_usage":0.03125,)"
              R"("is_throttled":true,"active_permits":1,"max_concurrent":1,"active_workers":2})");
    EXPECT_EQ(qm::json::written(s).str(), qm::governor_status_text(s)) << "the answer is the record's text";
    s.memory_usage = 0.0026595814f;
    s.cpu_usage = 12.5f;
    EXPECT_NE(qm::governor_status_text(s).find(R"("cpu_usage":12.5,)"), std::string::npos);
    EXPECT_NE(qm::governor_status_text(s).find(R"("memory_usage":0.0026595814,)"), std::string::npos)
        << "a 32-bit share at its shortest float32 text, not 0.002659581368789077";
}

}  // namespace
