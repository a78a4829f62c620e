// clip_lifecycle: the life-cycle state both CLIP providers keep (in this process and in the
// worker pool), so the two answer alike: ready once a load succeeded, the time of the last use
// behind the 30-minute idle unload, the first load's error, and the folder the model came from.
// A reload after an idle unload that fails is not an init error: the model was ready, and the
// next use tries again. Safe from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace qm::ml {

inline constexpr std::string_view kClipLog = "quillmere_lib::ml::clip_engine";
// A model unused this long is unloaded (memory back to the system; it reloads on the next use).
inline constexpr std::uint64_t kClipIdleLimitMs = 30 * 60 * 1000;
inline constexpr std::string_view kClipNotReady = "AI 引擎未就绪";

class ClipLifecycle {
public:
    void stamp_use();
    // Used at least once and unused for kClipIdleLimitMs since.
    bool idle_past_limit() const;

    bool ready() const { return ready_.load(); }
    std::optional<std::filesystem::path> model_dir() const;
    // A load succeeded: ready, its folder kept for reloads, and counted as a use.
    void mark_loaded(const std::filesystem::path& model_dir);
    // A load failed. true: kept as the init error; false: a reload of a model that was ready.
    bool remember_load_failure(const std::string& error);

    std::optional<std::string> init_error() const;
    void set_init_error(std::string text);

    // An engine put in place by hand (ml/clip_state_seams): ready without a load, a known folder
    // kept, else `fallback_dir`. reset: back to new.
    void mark_installed(const std::filesystem::path& fallback_dir);
    void reset();

private:
    std::atomic<bool> ready_{false};  // CLIP_READY
    std::atomic<std::uint64_t> last_used_ms_{0};
    mutable std::mutex lock_;
    std::optional<std::string> init_error_;
    std::optional<std::filesystem::path> model_dir_;
};

}  // namespace qm::ml
