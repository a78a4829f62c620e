// The worker process's side of the line protocol, driven with raw lines through pipes. The
// fake worker runs the real serving loop over a fake engine (see fake/fake_clip_worker.cpp).
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <string>

#include "ml/worker/clip_worker_protocol.hpp"
#include "platform/child_process.hpp"

namespace {

using namespace std::chrono_literals;
using namespace qm::ml;
using qm::platform::ChildProcess;
using qm::platform::LineReader;

// Owns one worker child and the test's ends of its stdin and stdout pipes. Tests write raw bytes
// and read raw lines, so malformed input and exact reply bytes can both be checked; the child's
// stderr is discarded. Members are destroyed in reverse order of declaration, so both pipe ends
// close before the process handle goes.
class RawWorker {
public:
    explicit RawWorker(const std::string& mode) {
        qm::platform::SpawnOptions o;
        o.program = QM_FAKE_CLIP_WORKER;
        o.args = {mode};
        o.in = o.out = qm::platform::StdStream::pipe;
        o.err = qm::platform::StdStream::null;
        auto c = ChildProcess::spawn(o);
        EXPECT_TRUE(c) << c.error().message;
        child_.emplace(std::move(*c));
        // The write end is held apart from the child, so close_input can end the worker's input
        // while replies are still read and wait() still works.
        in_ = child_->take_stdin();
        out_.emplace(child_->take_stdout());
    }
    // ASSERT returns from send only: a failed write marks the test as failed, but the test body
    // carries on with its next statement.
    void send(std::string_view raw) { ASSERT_TRUE(qm::platform::write_all(in_.get(), raw)); }
    void close_input() { in_.reset(); }
    // The next line, or "<eof>".
    std::string next() {
        std::string line;
        // The deadline is taken afresh for each call, so a silent worker holds a call for at most
        // 120 seconds. A timeout or a read error gives "<eof>" as well as a real end of stream; a
        // line that was read keeps its "\n".
        auto r = out_->read_line(line, std::chrono::steady_clock::now() + 120s);
        if (!r || *r != LineReader::Status::line) return "<eof>";
        return line;
    }
    ClipResponse next_response() {
        auto line = next();
        auto r = decode_clip_response(line);
        EXPECT_TRUE(r) << line;
        // An undecodable line fails the test but still yields a default response, so loops that
        // count replies run to their end.
        return r ? *r : ClipResponse{};
    }
    qm::platform::ExitStatus wait() { return child_->wait(); }

private:
    std::optional<ChildProcess> child_;
    qm::platform::UniqueFd in_;
    std::optional<LineReader> out_;
};

// The encoder leaves out the line end, and the worker reads by lines, so the newline is added
// here. Line breaks inside the text are escaped by the encoder and do not split the request.
std::string text_request(std::uint64_t id, const std::string& text) {
    return encode_clip_request({id, TextRequest{text}}) + "\n";
}

TEST(ClipWorkerProcess, ReadyLinesForEachStartUp) {
    {
        RawWorker w("serve");
        // Compared byte for byte, so the order of the members and the closing newline are part of
        // what is checked.
        EXPECT_EQ(w.next(), "{\"ready\":true,\"error\":null,\"ep\":\"CPU\",\"batch\":4}\n");
    }
    struct Case {
        const char* mode;
        const char* line;
    };
    const Case cases[] = {
        {"not-ready", "{\"ready\":false,\"error\":\"AI 模型文件缺失: text_encoder.onnx\",\"ep\":\"\",\"batch\":0}\n"},
        {"start-throw", "{\"ready\":false,\"error\":\"CLIP worker 初始化 panic\",\"ep\":\"\",\"batch\":0}\n"},
    };
    for (const auto& c : cases) {
        // Each mode needs a process of its own, because the worker ends after a failed ready line.
        // It still exits with success: the failure is told by the line, not by the exit status.
        RawWorker w(c.mode);
        EXPECT_EQ(w.next(), c.line) << c.mode;
        EXPECT_EQ(w.next(), "<eof>") << "nothing after a failed ready line";
        EXPECT_TRUE(w.wait().success());
    }
}

TEST(ClipWorkerProcess, AnswersEachReadableLineAndSkipsBlankOnes) {
    RawWorker w("serve");
    w.next();
    w.send(text_request(1, "abc"));
    w.send("\n   \r\n\t\n");
    w.send("not json\n");
    w.send("{\"kind\":\"text\",\"text\":\"hello\",\"id\":2}\r\n");
    w.send("{\"id\":9,\"kind\":\"text\"}\n");
    w.send("{\"id\":10,\"kind\":\"TEXT\",\"text\":\"x\"}\n");
    w.send("  " + encode_clip_request({3, TextRequest{"line\nfeed \"q\""}}) + "  \n");
    // Image lines are read by the image thread: its unreadable ones are answered the same way.
    w.send("{\"id\":11,\"kind\":\"images\",\"items\":[1]}\n");
    w.send("{\"id\":12,\"kind\":\"image\",\"data\":\"QQ==\",\"data\":\"QQ==\"}\n");
    w.send("{\"kind\":\"image\",\"data\":\"QUJD\",\"id\":13}\n");

    // Parse failures are answered by the thread that read the line, replies by the text and
    // image threads: they may pass each other, so collect all nine and look at them by id.
    std::vector<ClipResponse> text_replies, unreadable;
    std::optional<ClipResponse> image_reply;
    // Replies 1, 2, 3 and 13 and the five unreadable lines make nine; the three blank lines sent
    // above add none. An answer to a blank line would upset these counts or be left over for the
    // "<eof>" check at the end.
    for (int i = 0; i < 9; ++i) {
        auto r = w.next_response();
        if (r.id == 13) image_reply = r;
        else (r.id == 0 ? unreadable : text_replies).push_back(r);
    }
    std::ranges::sort(text_replies, {}, &ClipResponse::id);
    ASSERT_EQ(text_replies.size(), 3u);
    EXPECT_EQ(text_replies[0].id, 1u);
    EXPECT_EQ(text_replies[1].id, 2u) << "members in any order, CRLF ending";
    EXPECT_EQ(text_replies[2].id, 3u);
    ASSERT_TRUE(text_replies[0].ok);
    ASSERT_EQ(text_replies[0].vecs.size(), 1u);
    EXPECT_EQ(text_replies[0].vecs[0].size(), 512u);
    // The fake engine's first value equals the length of the text, which shows what reached it:
    // "abc" gives 3, "hello" 5, and the third text 4 + 1 + 4 + 1 + 3 = 13, with its line feed and
    // each quote counted once.
    EXPECT_EQ(text_replies[0].vecs[0][0], 3.0f);
    EXPECT_EQ(text_replies[1].vecs.at(0)[0], 5.0f);
    EXPECT_EQ(text_replies[2].vecs.at(0)[0], 13.0f) << "escaped line feed and quotes reach the engine unchanged";
    ASSERT_TRUE(image_reply);
    EXPECT_TRUE(image_reply->ok) << "an image line with its members in another order is served";

    ASSERT_EQ(unreadable.size(), 5u) << "an unreadable line is answered with id 0; its own id is never answered";
    // One reason for each bad line sent above. Two threads answer them, all with id 0, so neither
    // order nor id tells which reply belongs to which line; the message has to.
    std::vector<std::string> reasons = {"", "missing field `text`", "unknown variant `TEXT`", "invalid type",
                                        "duplicate field `data`"};
    for (const auto& r : unreadable) {
        EXPECT_FALSE(r.ok);
        EXPECT_TRUE(r.vecs.empty());
        const std::string e = r.error.value_or("");
        // With position 0, rfind can match only at the very start, so this is a prefix test.
        EXPECT_EQ(e.rfind("CLIP 请求解析失败: ", 0), 0u) << e;
        // Match the most specific reason first; "" (not JSON) matches anything left.
        auto it = std::ranges::find_if(reasons, [&](const std::string& why) { return !why.empty() && e.find(why) != std::string::npos; });
        if (it == reasons.end()) it = std::ranges::find(reasons, std::string());
        ASSERT_NE(it, reasons.end()) << e;
        // A reason is used up by the reply that matched it. Five replies against five reasons
        // therefore pass only if each reason occurs exactly once.
        reasons.erase(it);
    }
    w.close_input();
    EXPECT_EQ(w.next(), "<eof>");
    EXPECT_TRUE(w.wait().success());
}

TEST(ClipWorkerProcess, PayloadAndEngineFailuresAnswerTheRequestAndServingGoesOn) {
    RawWorker w("serve");
    w.next();
    // One byte under the expected size and exactly that size, so the check is tested right at its
    // limit.
    const std::vector<std::uint8_t> short_rgb(150527, 7);
    const std::vector<std::uint8_t> rgb(150528, 7);
    struct Case {
        ReqKind body;
        bool ok;
        std::string error;
        std::size_t vecs;
        const char* why;
    };
    // The cases share one worker, so each also shows that the failure before it did not end the
    // serving loop. A request succeeds or fails as a whole: one bad item among three leaves no
    // vectors, while an empty list succeeds with none.
    const Case cases[] = {
        {ImageRequest{"QQ"}, false, "base64 解码失败: Invalid padding", 0, "padding required"},
        {ImageRequest{"QU\nJD"}, false, "base64 解码失败: Invalid symbol 10, offset 2.", 0, "line break inside"},
        {ImagesRequest{{"QQ==", "Q", "QQ=="}}, false, "base64 解码失败: Invalid input length: 1", 0, "second item bad"},
        {ImageRgbRequest{base64_encode(short_rgb)}, false, "图像数据格式异常（预期 150528 字节，实际 150527）", 0, "RGB size"},
        {ImageRgbRequest{base64_encode(rgb)}, true, "", 1, "RGB ok"},
        {ImagesRgbRequest{{}}, true, "", 0, "empty items"},
        {ImagesRequest{{"QUJD", "QQ=="}}, true, "", 2, "two images"},
        {TextsRequest{{}}, true, "", 0, "empty texts"},
        {TextRequest{"fail"}, false, "AI 引擎未就绪", 0, "engine error travels unchanged"},
        {TextsRequest{{"a", "drop", "c"}}, false, "CLIP 推理结果数量异常（预期 3，实际 2）", 0,
         "a batch that lost one text fails whole"},
        {TextRequest{"nan"}, false, "CLIP 推理结果含非有限值", 0, "NaN is an error reply, not a null"},
        {TextRequest{"short"}, false, "CLIP 推理结果维度异常（预期 512，实际 3）", 0, "wrong length"},
        {TextRequest{"throw"}, false, "CLIP 推理异常: boom", 0, "an exception answers its request"},
        {TextRequest{"throw-other"}, false, "CLIP 推理异常: unknown exception", 0, "so does a throw of anything else"},
        {TextRequest{"print"}, true, "", 1, "library output does not reach the protocol stream"},
        {TextRequest{"after"}, true, "", 1, "still serving"},
    };
    std::uint64_t id = 100;
    for (const auto& c : cases) {
        const bool text = is_text_kind(c.body);
        // The id goes up before it is sent, so the sixteen cases use 101 to 116, and a stray reply
        // to an earlier case cannot pass for the current one.
        w.send(encode_clip_request({++id, c.body}) + "\n");
        // One request at a time: text and image replies may otherwise pass each other.
        auto r = w.next_response();
        EXPECT_EQ(r.id, id) << c.why << (text ? " (text)" : " (image)");
        EXPECT_EQ(r.ok, c.ok) << c.why;
        EXPECT_EQ(r.error.value_or(""), c.error) << c.why;
        EXPECT_EQ(r.vecs.size(), c.vecs) << c.why;
    }
}

TEST(ClipWorkerProcess, TextRepliesOvertakeSlowImagesAndEachGroupKeepsItsOrder) {
    RawWorker w("serve");
    w.next();
    const std::vector<std::uint8_t> slow = {'s', 'l', 'o', 'w'};
    w.send(encode_clip_request({1, ImageRequest{base64_encode(slow)}}) + "\n");
    w.send(encode_clip_request({2, ImageRequest{"QQ=="}}) + "\n");
    w.send(text_request(3, "a"));
    w.send(text_request(4, "bb"));
    std::vector<std::uint64_t> order;
    for (int i = 0; i < 4; ++i) order.push_back(w.next_response().id);
    // Image 2 is quick but sits behind the slow image 1 in the same group, so it comes last. The
    // order relies on the slow image taking longer than both texts.
    EXPECT_EQ(order, (std::vector<std::uint64_t>{3, 4, 1, 2}));
}

TEST(ClipWorkerProcess, ImagesRunAtBackgroundPriorityAndTextsAtTheWorkersOwn) {
    RawWorker w("serve");
    w.next();
    const std::vector<std::uint8_t> nice = {'n', 'i', 'c', 'e'};
    w.send(encode_clip_request({1, ImageRequest{base64_encode(nice)}}) + "\n");
    w.send(text_request(2, "nice"));
    // Keyed by id, because the text and image replies can arrive in either order.
    std::map<std::uint64_t, float> served;
    for (int i = 0; i < 2; ++i) {
        const auto r = w.next_response();
        // A failed request has no vectors, so this must stop the test before the element access
        // below.
        ASSERT_EQ(r.vecs.size(), 1u) << r.error.value_or("");
        served[r.id] = r.vecs[0][0];
    }
    EXPECT_EQ(served[1], 19.0f) << "the indexing's image requests leave the cores to the window";
    // The child inherits the test's own nice value, so the comparison is with that and not with 0;
    // the test then also holds when it is itself started at another priority. 19 above is the
    // lowest priority on Linux.
    EXPECT_EQ(served[2], static_cast<float>(::getpriority(PRIO_PROCESS, 0))) << "a search's text keeps its priority";
}

TEST(ClipWorkerProcess, DrainsItsQueuesWhenTheInputEnds) {
    RawWorker w("serve");
    w.next();
    const std::vector<std::uint8_t> slow = {'s', 'l', 'o', 'w'};
    w.send(encode_clip_request({1, ImageRequest{base64_encode(slow)}}) + "\n");
    for (std::uint64_t id = 2; id <= 3; ++id) w.send(encode_clip_request({id, ImageRequest{"QQ=="}}) + "\n");
    // The input closes right after the sends, normally while the slow first image still holds up
    // the two behind it. Ending on end of input without draining would lose those replies.
    w.close_input();
    for (std::uint64_t id = 1; id <= 3; ++id) EXPECT_EQ(w.next_response().id, id);
    EXPECT_EQ(w.next(), "<eof>");
    EXPECT_TRUE(w.wait().success());
}

TEST(ClipWorkerProcess, StopsReadingAtALineThatIsNotUtf8) {
    RawWorker w("serve");
    w.next();
    // The byte 0xff cannot occur in UTF-8. Unlike a line with bad JSON, this one gets no reply
    // with id 0: reading ends there, so request 3 behind it is never served.
    w.send(text_request(1, "slow") + "{\"id\":2,\"kind\":\"text\",\"text\":\"\xff\"}\n" + text_request(3, "never"));
    EXPECT_EQ(w.next_response().id, 1u) << "what was queued is still answered";
    // The input is still open here, so the worker has ended by itself and not because its stdin
    // was closed.
    EXPECT_EQ(w.next(), "<eof>");
    EXPECT_TRUE(w.wait().success());
}

}  // namespace
