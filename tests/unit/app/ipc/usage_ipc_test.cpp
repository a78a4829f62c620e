// The feedback command's arguments through the dispatcher: each has a size fit for it, and a
// screenshot is the image it says it is.
#include "app/ipc/usage_ipc.hpp"

#include <gtest/gtest.h>

#include "common/thread_executors.hpp"
#include "ml/worker/clip_worker_protocol.hpp"

using nlohmann::json;

namespace {

// Encodes the bytes properly whatever type is named, so a case can pair a type with content of
// another kind, such as png over JPEG bytes.
std::string data_url(std::string_view type, std::string_view bytes) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
    return fmt::format("data:image/{};base64,{}", type, qm::ml::base64_encode({p, bytes.size()}));
}

}  // namespace

TEST(UsageIpc, FeedbackArgumentsOverTheirSizeAreRefusedByName) {
    qm::app::Dispatcher d(nullptr, qm_test::thread_executors());
    qm::app::register_usage_commands(d);
    const std::string jpeg = "\xFF\xD8\xFF\xE0" + std::string(64, 'j');
    // A base set of arguments in which each case replaces one key, so the name in the refusal has
    // to be that key's. It is copied for each case, and no replacement carries over to the next.
    const json fit = {{"category", "bug"}, {"message", "the grid stays grey"}, {"screenshot", nullptr}, {"appVersion", "0.1.0"}};
    struct Case { const char* key; json value; const char* named; const char* why; };
    // In the last row 3u << 20 adds 3,145,728 bytes behind a matching JPEG start, so type and
    // content agree and the size is what is left to refuse.
    const Case cases[] = {
        {"message", std::string(2001, 'm'), "message", "2,001 characters"},
        {"appVersion", std::string(65, 'v'), "appVersion", "a version of 65 bytes"},
        {"appVersion", "1.0\n[Feedback] forged", "appVersion", "a line break in the version"},
        {"screenshot", "any text at all", "screenshot", "not a data: URL"},
        {"screenshot", data_url("gif", "GIF89a...."), "screenshot", "a type the dialog never makes"},
        {"screenshot", data_url("png", jpeg), "screenshot", "a JPEG called a PNG"},
        {"screenshot", data_url("jpeg", "plain text, not an image"), "screenshot", "text called a JPEG"},
        {"screenshot", "data:image/png;base64,@@@@", "screenshot", "not base64"},
        {"screenshot", data_url("jpeg", jpeg + std::string(3u << 20, 'x')), "screenshot", "3 MB of JPEG"},
    };
    for (const auto& c : cases) {
        json args = fit;
        args[c.key] = c.value;
        auto r = d.call("submit_feedback", args);
        ASSERT_FALSE(r) << c.why;
        EXPECT_EQ(r.error().code, qm::ErrorCode::invalid_argument) << c.why;
        // The message has to start with the argument's own key; the text after it is free to
        // change.
        EXPECT_TRUE(r.error().message.starts_with(std::string("参数 ") + c.named)) << c.why << ": " << r.error().message;
    }
}
