/*
 * Checks how wait_for_embed_model picks its outcome when several conditions hold at once. Each
 * table row feeds fixed answers through probe_of, sets the shared stop flag, and compares the
 * resulting state and error text. The rows pin an order: a stop beats a ready model, and a ready
 * model beats a missing installation.
 */
#include "service/indexing/model_wait.hpp"

#include <atomic>
#include <memory>

#include <gtest/gtest.h>

namespace {

using namespace qm::service;

// The answers are captured by value because the lambdas outlive these parameters; captured by
// reference they would dangle once the function returns.
ModelProbe probe_of(bool installed, bool ready, std::optional<std::string> error) {
    return ModelProbe{[=] { return installed; }, [=] { return ready; }, [=] { return error; }};
}

TEST(ModelWait, EachModelStateEndsTheWaitItsOwnWay) {
    struct Case {
        bool installed, ready, stop;
        std::optional<std::string> error;
        ModelWaitState want;
        const char* why;
    };
    const Case cases[] = {
        {false, false, false, std::nullopt, ModelWaitState::absent, "nothing installed: placeholders"},
        {false, true, false, std::nullopt, ModelWaitState::ready, "loaded from elsewhere counts as ready"},
        {true, true, false, std::nullopt, ModelWaitState::ready, "installed and up"},
        {true, false, true, std::nullopt, ModelWaitState::stopped, "a stop ends the wait first"},
        {true, true, true, std::nullopt, ModelWaitState::stopped, "a stop wins over a ready model"},
        {true, false, false, "no session", ModelWaitState::failed, "a load failure is reported"},
        {true, false, false, std::nullopt, ModelWaitState::timed_out, "never ready within the limit"},
    };
    for (const auto& c : cases) {
        auto token = std::make_shared<std::atomic<bool>>(c.stop);
        // A limit already passed: the case that would wait ends at its first look.
        const auto got = wait_for_embed_model(token, probe_of(c.installed, c.ready, c.error),
                                              std::chrono::milliseconds(-1));
        EXPECT_EQ(got.state, c.want) << c.why;
        // Rows without an error expect empty error text.
        EXPECT_EQ(got.error, c.error.value_or("")) << c.why;
    }
}

}  // namespace
