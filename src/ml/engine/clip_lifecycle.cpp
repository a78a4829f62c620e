/*
 * Records when a CLIP model became ready, was last used, and where it came from. The ready flag
 * and the time are atomics, read without the lock; the error and the folder are guarded by lock_.
 */
#include "ml/engine/clip_lifecycle.hpp"

#include "ml/runtime/clip_surroundings.hpp"

namespace qm::ml {

void ClipLifecycle::stamp_use() { last_used_ms_.store(clip_surroundings().now_ms()); }

bool ClipLifecycle::idle_past_limit() const {
    const std::uint64_t last = last_used_ms_.load();
    // Zero means never used, so an engine installed by hand does not count as idle before its
    // first stamp.
    if (last == 0) return false;
    const std::uint64_t now = clip_surroundings().now_ms();
    // A clock reading behind the last use counts as no idle time; the unsigned difference would
    // otherwise wrap to a huge one.
    return (now > last ? now - last : 0) >= kClipIdleLimitMs;
}

std::optional<std::filesystem::path> ClipLifecycle::model_dir() const {
    std::lock_guard lock(lock_);
    return model_dir_;
}

void ClipLifecycle::mark_loaded(const std::filesystem::path& model_dir) {
    ready_.store(true);
    {
        std::lock_guard lock(lock_);
        model_dir_ = model_dir;
    }
    stamp_use();
}

bool ClipLifecycle::remember_load_failure(const std::string& error) {
    if (ready_.load()) return false;
    std::lock_guard lock(lock_);
    init_error_ = error;
    return true;
}

std::optional<std::string> ClipLifecycle::init_error() const {
    std::lock_guard lock(lock_);
    return init_error_;
}

void ClipLifecycle::set_init_error(std::string text) {
    std::lock_guard lock(lock_);
    init_error_ = std::move(text);
}

void ClipLifecycle::mark_installed(const std::filesystem::path& fallback_dir) {
    ready_.store(true);
    std::lock_guard lock(lock_);
    if (!model_dir_) model_dir_ = fallback_dir;
}

void ClipLifecycle::reset() {
    ready_.store(false);
    last_used_ms_.store(0);
    std::lock_guard lock(lock_);
    init_error_.reset();
    model_dir_.reset();
}

}  // namespace qm::ml
