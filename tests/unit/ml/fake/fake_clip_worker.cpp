// A stand-in for `quillmere --clip-worker`: argv[1] picks the behaviour.
//   serve          the real serving loop over a fake engine (texts below steer it)
//   not-ready      start-up fails with a text;  start-throw  start-up throws
//   ready-bare-false  writes {"ready":false};   silent  never writes the ready line
//   exit           ends without a line;         garbage-ready  a ready line that is not JSON
//   garbage-reply  ready, then answers every request with a line that is not JSON
//   deaf           ready, then never reads its input
//   slow-input     serve, its input let through at about 4 MB/s (a large line stays being
//                  written for a while); a text "lines" answers the place of its own line in
//                  the input (1 for the first request line)
// Fake engine texts: "fail" (error), "crash" (SIGKILL mid-request), "hang", "nan", "short"
// (3 values), "throw", "throw-other" (throws no std::exception), "print" (prints to stdout
// first), "slow" (0.5 s); otherwise a vector whose first value is the text's length. In
// "texts", a "drop" text is left out of the list.
// Images: the first value is the byte count; bytes starting with "slow" take 2 s. A text or an
// image "nice" answers the nice value of the thread that served it.
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/worker_stdio.hpp"
#include "ml/worker/clip_worker.hpp"
#include "platform/child_process.hpp"

namespace {

using namespace qm;
using namespace qm::ml;

std::atomic<int> g_lines_place{0};  // slow-input: where the line with the text "lines" came

ClipVector vector_of(float first) {
    ClipVector v(kClipEmbeddingDim, 0.01f);
    v[0] = first;
    return v;
}

ClipVector own_nice() {
    return vector_of(static_cast<float>(::getpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)))));
}

Result<ClipVector> fake_text(std::string_view t) {
    if (t == "fail") return fail("AI 引擎未就绪");
    if (t == "crash") ::raise(SIGKILL);
    if (t == "hang") std::this_thread::sleep_for(std::chrono::hours(1));
    if (t == "nan") return vector_of(std::nanf(""));
    if (t == "short") return ClipVector{1, 2, 3};
    if (t == "throw") throw std::runtime_error("boom");
    if (t == "throw-other") throw 42;
    if (t == "print") {
        std::puts("library chatter on stdout");
        std::fflush(stdout);
    }
    if (t == "slow") std::this_thread::sleep_for(std::chrono::milliseconds(500));
    if (t == "nice") return own_nice();
    if (t == "lines") return vector_of(static_cast<float>(g_lines_place.load()));
    return vector_of(static_cast<float>(t.size()));
}

Result<ClipVector> fake_image(std::span<const std::uint8_t> bytes) {
    if (bytes.size() >= 4 && std::string(bytes.begin(), bytes.begin() + 4) == "slow")
        std::this_thread::sleep_for(std::chrono::seconds(2));
    if (std::string(bytes.begin(), bytes.end()) == "nice") return own_nice();
    return vector_of(static_cast<float>(bytes.size()));
}

Result<ClipVector> fake_rgb(std::span<const std::uint8_t> bytes) {
    if (bytes.size() != kClipRgbBytes) return fail("图像数据格式异常（预期 {} 字节，实际 {}）", kClipRgbBytes, bytes.size());
    return vector_of(static_cast<float>(bytes.size()));
}

template <class F>
Result<std::vector<ClipVector>> each(std::span<const std::vector<std::uint8_t>> items, F f) {
    std::vector<ClipVector> out;
    for (const auto& i : items) {
        auto v = f(i);
        if (!v) return std::unexpected(v.error());
        out.push_back(std::move(*v));
    }
    return out;
}

class FakeEngine final : public ClipWorkerEngine {
public:
    explicit FakeEngine(std::string mode) : mode_(std::move(mode)) {}

    Result<ClipWorkerStartup> start() const override {
        if (mode_ == "not-ready") return fail("AI 模型文件缺失: text_encoder.onnx");
        if (mode_ == "start-throw") throw std::runtime_error("start-up exploded");
        return ClipWorkerStartup{"CPU", 4};
    }
    Result<ClipVector> embed_text(std::string_view text) const override { return fake_text(text); }
    Result<std::vector<ClipVector>> embed_texts(std::span<const std::string> texts) const override {
        std::vector<ClipVector> out;
        for (const auto& t : texts) {
            if (t == "drop") continue;
            auto v = fake_text(t);
            if (!v) return std::unexpected(v.error());
            out.push_back(std::move(*v));
        }
        return out;
    }
    Result<ClipVector> embed_image(std::span<const std::uint8_t> encoded) const override { return fake_image(encoded); }
    Result<std::vector<ClipVector>> embed_images(std::span<const std::vector<std::uint8_t>> encoded) const override {
        return each(encoded, fake_image);
    }
    Result<ClipVector> embed_image_rgb(std::span<const std::uint8_t> rgb) const override { return fake_rgb(rgb); }
    Result<std::vector<ClipVector>> embed_images_rgb(std::span<const std::vector<std::uint8_t>> rgb) const override {
        return each(rgb, fake_rgb);
    }

private:
    std::string mode_;
};

void say(const std::string& line) { (void)platform::write_all(STDOUT_FILENO, line); }

// The standard input let through a pipe in 64 KiB steps 16 ms apart, noting where the request
// line with the text "lines" came (its first bytes hold the text of a short request).
platform::UniqueFd throttled_stdin() {
    int ends[2];
    if (::pipe(ends) != 0) return platform::UniqueFd(STDIN_FILENO);
    std::thread([out = ends[1]] {
        std::vector<char> buf(64 << 10);
        std::string head;
        int line = 1;
        while (true) {
            const ssize_t n = ::read(STDIN_FILENO, buf.data(), buf.size());
            if (n <= 0) break;
            for (ssize_t i = 0; i < n; ++i) {
                if (buf[static_cast<std::size_t>(i)] != '\n') {
                    if (head.size() < 64) head.push_back(buf[static_cast<std::size_t>(i)]);
                    continue;
                }
                if (head.find("\"lines\"") != std::string::npos && g_lines_place.load() == 0) g_lines_place = line;
                head.clear();
                ++line;
            }
            if (!platform::write_all(out, std::string_view(buf.data(), static_cast<std::size_t>(n)))) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(16));
        }
        ::close(out);
    }).detach();
    return platform::UniqueFd(ends[0]);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "serve";
    platform::ignore_sigpipe();
    if (mode == "silent") {
        std::this_thread::sleep_for(std::chrono::hours(1));
        return 0;
    }
    if (mode == "exit") return 0;
    if (mode == "ready-bare-false") {
        say("{\"ready\":false}\n");
        return 0;
    }
    if (mode == "garbage-ready") {
        say("hello from a worker\n");
        return 0;
    }
    if (mode == "deaf") {  // ready, then never reads its input
        say("{\"ready\":true,\"error\":null,\"ep\":\"CPU\",\"batch\":1}\n");
        std::this_thread::sleep_for(std::chrono::hours(1));
        return 0;
    }
    if (mode == "garbage-reply") {
        say("{\"ready\":true,\"error\":null,\"ep\":\"CPU\",\"batch\":1}\n");
        platform::LineReader in{platform::UniqueFd(STDIN_FILENO)};
        std::string line;
        while (in.read_line(line).value_or(platform::LineReader::Status::eof) == platform::LineReader::Status::line)
            say("Traceback: not a reply\n");
        return 0;
    }
    auto out = core::reserve_stdout_for_protocol();
    if (!out) return 3;
    serve_clip_worker(FakeEngine(mode), mode == "slow-input" ? throttled_stdin() : platform::UniqueFd(STDIN_FILENO),
                      std::move(*out));
    return 0;
}
