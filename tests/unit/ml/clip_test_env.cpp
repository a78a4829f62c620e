#include "unit/ml/clip_test_env.hpp"

#include <cstdlib>
#include <mutex>

#include <gtest/gtest.h>
#include <vips/vips.h>

#include "core/shared_state.hpp"

namespace qm::ml::testing {

std::filesystem::path scratch_dir(const std::string& name) {
    const char* bin = std::getenv("QM_BINARY_DIR");
    std::filesystem::path dir = std::filesystem::path(bin ? bin : "/tmp") / "test-scratch" / "clip" / name;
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
    if (rc == 0) out.assign(static_cast<std::uint8_t*>(buf), static_cast<std::uint8_t*>(buf) + len);
    g_free(buf);
    return out;
}

BookkeepingLog& fresh_clip_state() {
    static BookkeepingLog log;
    static std::mutex lock;
    core::clip_child_process().store(true);  // in process: these tests never start a worker
    reset_clip_state_for_testing();
    log = {};
    fake_now_ms.store(1'000'000'000);
    ClipTestHooks hooks;
    hooks.clock = &fake_clock;
    hooks.mark_ep_failed = [](const std::string& k) {
        std::lock_guard g(lock);
        log.marked.push_back(k);
    };
    hooks.reset_failed_ep = [](const std::string& k) {
        std::lock_guard g(lock);
        log.reset.push_back(k);
    };
    static const std::filesystem::path config = scratch_dir("config");
    hooks.config_dir = config;
    set_clip_test_hooks(std::move(hooks));
    return log;
}

}  // namespace qm::ml::testing
