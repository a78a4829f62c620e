// `quillmere --clip-worker DIR` itself, with the tiny generated CLIP models: the ready line,
// replies and error texts over real pipes, and the pool driving the real child.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "ml/worker/clip_worker_pool.hpp"
#include "ml/worker/clip_worker_protocol.hpp"
#include "platform/child_process.hpp"

#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using namespace qm::ml;
using qm::platform::LineReader;

// Both protocol directions are piped. Standard error is not, because nothing here reads it and an
// unread pipe could fill up and block the child.
qm::platform::SpawnOptions worker_command(const std::string& model_dir) {
    qm::platform::SpawnOptions o;
    o.program = QM_QUILLMERE_EXE;
    o.args = {"--clip-worker", model_dir};
    o.in = o.out = qm::platform::StdStream::pipe;
    o.err = qm::platform::StdStream::null;
    return o;
}

// Adding up in double keeps rounding over hundreds of components far below the 1e-3 tolerance used
// by the callers.
double norm(const ClipVector& v) {
    double s = 0;
    for (float x : v) s += double(x) * x;
    return std::sqrt(s);
}

// The deadline is set afresh for each call. End of input, a read error and a timeout all come back
// as "<eof>", so a hung worker fails the test instead of blocking it for good. A returned line
// keeps its line feed.
std::string next_line(LineReader& r) {
    std::string line;
    auto s = r.read_line(line, std::chrono::steady_clock::now() + 240s);
    return s && *s == LineReader::Status::line ? line : "<eof>";
}

TEST(RealClipWorker, AnswersPipedRequestsWithTheFixtureModels) {
    auto child = qm::platform::ChildProcess::spawn(worker_command(QM_TINY_CLIP_DIR));
    ASSERT_TRUE(child) << child.error().message;
    auto in = child->take_stdin();
    LineReader out(child->take_stdout());

    const std::string ready_line = next_line(out);
    // The compared prefix stops before the batch number, which is only required to be at least 1.
    EXPECT_EQ(ready_line.rfind("{\"ready\":true,\"error\":null,\"ep\":\"CPU\",\"batch\":", 0), 0u) << ready_line;
    auto ready = decode_clip_ready(ready_line);
    ASSERT_TRUE(ready && ready->ready) << ready_line;
    EXPECT_GE(ready->batch, 1u);

    std::string lines;
    lines += encode_clip_request({1, TextRequest{"一只猫 cat"}}) + "\n";
    lines += encode_clip_request({2, TextsRequest{{"red", "蓝色", ""}}}) + "\n";
    lines += encode_clip_request({3, ImageRgbRequest{base64_encode(std::vector<std::uint8_t>(kClipRgbBytes, 200))}}) + "\n";
    // This is valid base64 for three bytes, so it gets past decoding and fails on the image size.
    lines += encode_clip_request({4, ImageRgbRequest{"QUJD"}}) + "\n";
    // The first item decodes and the second lacks its padding, so the whole request is answered
    // with the base64 error.
    lines += encode_clip_request({5, ImagesRequest{{"QUJD", "QQ"}}}) + "\n";
    // Sends a blank line, then a request without its texts. The blank line gets no reply, which is
    // why seven lines lead to six answers.
    lines += "\n{\"id\":6,\"kind\":\"texts\"}\n";
    ASSERT_TRUE(qm::platform::write_all(in.get(), lines));
    in.reset();  // end of input: the worker answers what it has and exits

    // Replies are filed by id, so the checks below do not depend on the order in which they
    // arrive.
    std::map<std::uint64_t, ClipResponse> replies;
    for (int i = 0; i < 6; ++i) {
        auto line = next_line(out);
        auto r = decode_clip_response(line);
        ASSERT_TRUE(r) << line;
        replies[r->id] = *r;
    }
    EXPECT_EQ(next_line(out), "<eof>");
    EXPECT_TRUE(child->wait().success());

    ASSERT_TRUE(replies[1].ok) << replies[1].error.value_or("");
    ASSERT_EQ(replies[1].vecs.size(), 1u);
    EXPECT_EQ(replies[1].vecs[0].size(), 512u);
    EXPECT_NEAR(norm(replies[1].vecs[0]), 1.0, 1e-3);
    ASSERT_TRUE(replies[2].ok) << replies[2].error.value_or("");
    EXPECT_EQ(replies[2].vecs.size(), 3u);
    ASSERT_TRUE(replies[3].ok) << replies[3].error.value_or("");
    EXPECT_NEAR(norm(replies[3].vecs.at(0)), 1.0, 1e-3);
    EXPECT_EQ(replies[4].error, "图像数据格式异常（预期 150528 字节，实际 3）");
    EXPECT_EQ(replies[5].error, "base64 解码失败: Invalid padding");
    // The request that failed to parse carried id 6, yet its error is answered under id 0. A
    // caller cannot match such a reply to its request by id.
    EXPECT_FALSE(replies[0].ok);
    EXPECT_EQ(replies[0].error.value_or("").rfind("CLIP 请求解析失败: ", 0), 0u);
}

// A failed start is reported on the ready line and not through the exit status: the worker writes
// the line, closes its output and still exits with success.
TEST(RealClipWorker, ReportsAMissingModelFolderOnItsReadyLine) {
    auto child = qm::platform::ChildProcess::spawn(worker_command("/nonexistent/quillmere-models"));
    ASSERT_TRUE(child);
    LineReader out(child->take_stdout());
    auto line = next_line(out);
    auto ready = decode_clip_ready(line);
    ASSERT_TRUE(ready) << line;
    EXPECT_FALSE(ready->ready);
    EXPECT_FALSE(ready->error.value_or("").empty());
    // Encoding the same error again with an empty ep and a batch of 0 shows that the other fields
    // hold just those values.
    EXPECT_EQ(line, encode_clip_ready({false, ready->error, "", 0}) + "\n");
    EXPECT_EQ(next_line(out), "<eof>");
    EXPECT_TRUE(child->wait().success());
}

TEST(RealClipWorker, ThePoolDrivesTheRealWorker) {
    ClipWorkerPoolOptions o;
    o.command = [](const std::filesystem::path& dir) -> qm::Result<qm::platform::SpawnOptions> {
        return worker_command(dir.string());
    };
    ClipWorkerPool pool(o);
    auto ready = pool.ensure(QM_TINY_CLIP_DIR);
    ASSERT_TRUE(ready) << ready.error().message;
    EXPECT_EQ(ready->ep, "CPU");
    auto a = pool.embed_text("红色");
    auto b = pool.embed_text("红色");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, *b) << "the same text embeds the same";
    auto batch = pool.request(TextsRequest{{"红色", "blue"}});
    ASSERT_TRUE(batch) << batch.error().message;
    ASSERT_EQ(batch->size(), 2u);
    float worst = 0;
    // Keeps the largest difference over all components. Two single requests must match exactly,
    // but a text in a batch may differ by rounding, so this has a tolerance.
    for (std::size_t i = 0; i < a->size(); ++i) worst = std::max(worst, std::abs((*batch)[0][i] - (*a)[i]));
    EXPECT_LT(worst, 1e-4f) << "a text embeds alike alone and in a batch";
}

TEST(RealClipWorker, AWorkerStartedAgainAfterAnIdleStopLoadsItsTextEncoderAlone) {
    namespace fs = std::filesystem;
    // The process id keeps test processes running at the same time apart, and the removal clears
    // what an earlier run with the same id may have left.
    const fs::path dir = fs::temp_directory_path() / ("qm-text-first-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    // The test overwrites a model file later, so it works on a copy and leaves the fixture folder
    // intact for the other tests.
    fs::copy(QM_TINY_CLIP_DIR, dir, fs::copy_options::recursive);
    ClipWorkerPoolOptions o;
    o.command = [](const std::filesystem::path& d) -> qm::Result<qm::platform::SpawnOptions> {
        return worker_command(d.string());
    };
    ClipWorkerPool pool(o);
    auto ready = pool.ensure(dir);
    ASSERT_TRUE(ready) << ready.error().message;
    // The first worker has to be gone before the file is spoiled. Otherwise the calls below could
    // be served by a process that had started with the good model.
    ASSERT_TRUE(pool.shutdown_idle());
    std::ofstream(dir / "image_encoder_dml.onnx", std::ios::trunc) << "not a model";  // what an image load meets

    ASSERT_TRUE(pool.get_or_spawn(dir)) << "the next use starts a worker, as the provider's first step does";
    auto text = pool.embed_text("红色");
    EXPECT_TRUE(text) << "the query that wakes the worker needs no image encoder: " << text.error().message;
    EXPECT_EQ(pool.worker_ep(), "CPU") << "the provider of the stopped worker stands";
    // The buffer has the full expected length, so the failure comes from the spoiled encoder and
    // not from the size check.
    auto image = pool.embed_image_rgb(std::vector<std::uint8_t>(kClipRgbBytes, 200));
    EXPECT_FALSE(image) << "the first image request loads the image encoder";
    EXPECT_TRUE(pool.embed_text("蓝色")) << "the worker goes on serving texts";
    EXPECT_TRUE(pool.shutdown_idle());
    fs::remove_all(dir);
}

}  // namespace
