// The worker's line protocol over real pipes, with a fake engine (no models needed).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <thread>

#include "ocr/ocr_worker.hpp"
#include "platform/child_process.hpp"

using namespace qm::ocr;
using qm::platform::UniqueFd;

namespace {

// The engine a worker serves with: the path says what it answers.
class FakeEngine : public TextRecogniser {
public:
    explicit FakeEngine(bool ready = true, std::optional<std::string> start_error = std::nullopt)
        : ready_(ready), start_error_(std::move(start_error)) {}
    qm::Result<void> prepare(const std::filesystem::path&) const override {
        if (start_error_ == "throw") throw std::runtime_error("load crashed");
        if (start_error_) return qm::fail_text(*start_error_);
        return {};
    }
    bool ready() const override { return ready_; }
    qm::Result<std::vector<qm::TextLine>> recognise(std::string_view p,
                                                    std::optional<std::chrono::milliseconds>) const override {
        if (p == "/throws") throw std::runtime_error("boom");
        if (p == "/missing") return qm::fail("读取图片失败: No such file or directory");
        if (p == "/blank") return std::vector<qm::TextLine>{};
        return std::vector<qm::TextLine>{{"Hello World", 0.5f}, {"扫描\"收据\"", 0.25f}};
    }

private:
    bool ready_;
    std::optional<std::string> start_error_;
};

FakeEngine fake_engine(bool ready = true) { return FakeEngine(ready); }

// Feeds `input` to a worker and returns everything it wrote.
std::string converse(const TextRecogniser& engine, const std::string& input) {
    // A worker that ends early closes its input under the writer, as a real child would.
    qm::platform::ignore_sigpipe();
    int in[2], out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    std::thread writer([fd = in[1], input] {
        (void)qm::platform::write_all(fd, input);
        ::close(fd);
    });
    std::thread worker([&] { serve_ocr_worker(engine, "/models", UniqueFd(in[0]), UniqueFd(out[1])); });
    std::string all;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(out[0], buf, sizeof buf)) > 0) all.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    writer.join();
    worker.join();
    return all;
}

constexpr const char* kReady = "{\"ready\":true,\"error\":null}\n";

}  // namespace

TEST(OcrWorkerProtocol, RequestAndReplyTable) {
    const std::string ok2 =
        ",\"ok\":true,\"lines\":[{\"text\":\"Hello World\",\"confidence\":0.5},"
        "{\"text\":\"扫描\\\"收据\\\"\",\"confidence\":0.25}],\"error\":null}\n";
    struct Case {
        const char* why;
        std::string in;
        std::string out;  // after the ready line
    };
    const Case cases[] = {
        {"one request", "{\"id\":7,\"path\":\"/a.jpg\"}\n", "{\"id\":7" + ok2},
        {"keys in any order, spaces after, CRLF", "{\"path\":\"/a.jpg\",\"id\":8}   \r\n", "{\"id\":8" + ok2},
        {"last line without a line feed", "{\"id\":9,\"path\":\"/a\"}", "{\"id\":9" + ok2},
        {"blank lines get no answer", "\n   \n\t\n", ""},
        {"no text found", "{\"id\":3,\"path\":\"/blank\"}\n", "{\"id\":3,\"ok\":true,\"lines\":[],\"error\":null}\n"},
        {"engine failure keeps serving",
         "{\"id\":4,\"path\":\"/missing\"}\n{\"id\":5,\"path\":\"/blank\"}\n",
         "{\"id\":4,\"ok\":false,\"lines\":[],\"error\":\"读取图片失败: No such file or directory\"}\n"
         "{\"id\":5,\"ok\":true,\"lines\":[],\"error\":null}\n"},
        {"a throw answers that request", "{\"id\":6,\"path\":\"/throws\"}\n",
         "{\"id\":6,\"ok\":false,\"lines\":[],\"error\":\"OCR 任务被取消: boom\"}\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(converse(fake_engine(), c.in), kReady + c.out) << c.why;
}

TEST(OcrWorkerProtocol, MalformedLinesAnswerWithTheLastGoodId) {
    const char* bad[] = {
        "{\"id\":1}",                              // path missing
        "{\"id\":1,\"path\":\"/a\",\"id\":2}",     // repeated key
        "{\"id\":-1,\"path\":\"/a\"}",             // not an unsigned id
        "{\"id\":1,\"path\":\"/a\"} x",            // trailing text
        "not json",
    };
    for (const char* line : bad) {
        const std::string first = converse(fake_engine(), std::string(line) + "\n");
        EXPECT_EQ(first.rfind(std::string(kReady) + "{\"id\":0,\"ok\":false,\"lines\":[],\"error\":\"OCR 请求解析失败: ", 0), 0u)
            << line << "\n" << first;
        const std::string later = converse(fake_engine(), "{\"id\":41,\"path\":\"/blank\"}\n" + std::string(line) + "\n");
        EXPECT_NE(later.find("\n{\"id\":41,\"ok\":false,"), std::string::npos) << line;
    }
    // A line over the cap is refused without being parsed.
    const std::string huge = "{\"id\":1,\"path\":\"" + std::string(kMaxRequestLine, 'a') + "\"}\n";
    EXPECT_NE(converse(fake_engine(), huge).find("OCR 请求解析失败"), std::string::npos);
}

TEST(OcrWorkerProtocol, EndsOnBadUtf8AndWhenNotReady) {
    EXPECT_EQ(converse(fake_engine(), "\xff\xfe\n{\"id\":1,\"path\":\"/a\"}\n"), kReady);
    EXPECT_EQ(converse(fake_engine(false), "{\"id\":1,\"path\":\"/a\"}\n"),
              "{\"ready\":false,\"error\":\"模型缺失，OCR 降级不可用\"}\n");
    const FakeEngine failing(false, "创建 OCR 引擎失败: model error: x");
    EXPECT_EQ(converse(failing, ""), "{\"ready\":false,\"error\":\"创建 OCR 引擎失败: model error: x\"}\n");
    // A load that throws is a failed start the parent hears of, never an exception out of the child.
    const FakeEngine throwing(false, "throw");
    EXPECT_EQ(converse(throwing, ""), "{\"ready\":false,\"error\":\"[OcrEngine] 初始化任务被取消: load crashed\"}\n");
}
