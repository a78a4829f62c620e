/*
 * Gives the CLIP tests a known starting state and small inputs. A test calls the reset first. It
 * clears the CLIP state and the recorded log, sets the clock and installs surroundings whose time
 * moves only when a test changes it and whose failure marks land in that log. The folder and PNG
 * helpers stand alone.
 */
#include "unit/ml/clip_test_env.hpp"

#include <cstdlib>
#include <mutex>

#include <gtest/gtest.h>
#include <vips/vips.h>

#include "common/scratch_clip_config.hpp"
#include "core/shared_state.hpp"

namespace qm::ml::testing {

std::filesystem::path scratch_dir(const std::string& name) {
    const char* bin = std::getenv("QM_BINARY_DIR");
    std::filesystem::path dir = std::filesystem::path(bin ? bin : "/tmp") / "test-scratch" / "clip" / name;
    // The error code keeps a failed removal or creation from throwing; the path is returned either
    // way.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    std::filesystem::create_directories(dir, ec);
    return dir;
}

std::filesystem::path tiny_model_dir() {
    const char* bin = std::getenv("QM_BINARY_DIR");
    return std::filesystem::path(bin ? bin : ".") / "fixtures" / "clip";
}

std::vector<std::uint8_t> encode_png(int width, int height, int channels, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    // A function-local static, so libvips starts once, on the first call, even with several
    // threads.
    static const bool started = vips_init("quillmere-tests") == 0;
    (void)started;
    std::vector<std::uint8_t> px(static_cast<std::size_t>(width) * height * channels);
    for (std::size_t i = 0; i < px.size(); i += channels) {
        const std::uint8_t v[4] = {r, g, b, 0};
        for (int c = 0; c < channels; ++c) px[i + c] = channels == 1 ? r : v[c];
    }
    VipsImage* im = vips_image_new_from_memory_copy(px.data(), px.size(), width, height, channels, VIPS_FORMAT_UCHAR);
    void* buf = nullptr;
    std::size_t len = 0;
    const int rc = vips_pngsave_buffer(im, &buf, &len, "compression", 1, nullptr);
    g_object_unref(im);
    std::vector<std::uint8_t> out;
    // A failed save leaves the result empty.
    if (rc == 0) out.assign(static_cast<std::uint8_t*>(buf), static_cast<std::uint8_t*>(buf) + len);
    g_free(buf);
    return out;
}

namespace {

std::mutex g_log_lock;
BookkeepingLog g_log;

// The overrides are const, so they record into the file-level log under its mutex.
class TestSurroundings : public qm_test::ScratchClipConfig {
public:
    using ScratchClipConfig::ScratchClipConfig;
    std::uint64_t now_ms() const override { return fake_now_ms.load(); }
    void mark_ep_failed(const std::string& key) const override {
        std::lock_guard g(g_log_lock);
        g_log.marked.push_back(key);
    }
    void reset_failed_ep(const std::string& key) const override {
        std::lock_guard g(g_log_lock);
        g_log.reset.push_back(key);
    }
};

}  // namespace

BookkeepingLog& fresh_clip_state() {
    core::clip_child_process().store(true);  // in process: these tests never start a worker
    reset_clip_state();
    {
        std::lock_guard g(g_log_lock);
        g_log = {};
    }
    fake_now_ms.store(1'000'000'000);
    // Static because its address is handed on below; the scratch folder is therefore emptied on
    // the first call only, not for each test.
    static const TestSurroundings surroundings(scratch_dir("config"));
    set_clip_surroundings(&surroundings);
    return g_log;
}

}  // namespace qm::ml::testing
