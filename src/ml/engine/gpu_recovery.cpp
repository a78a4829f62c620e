/*
 * Decides when the main image session has failed too often to stay in use, and finds the way back
 * to it. note_main_session_failure counts failures and raises main_ep_failed; gpu_recovery_probe
 * reads that flag and, once enough time has passed since a GPU reset, tries the session with a
 * blank image and rebuilds it if needed. Both share the atomics of gpu_recovery().
 * get_or_build_cpu_img_session supplies the session that carries on meanwhile. The sessions
 * themselves are guarded by image_lock and cpu_lock.
 */
#include "ml/engine/gpu_recovery.hpp"

#include <chrono>
#include <thread>

#include "core/log/logger.hpp"
#include "ml/runtime/clip_surroundings.hpp"
#include "ml/runtime/ep_names.hpp"
#include "ml/engine/embed_batch.hpp"
#include "ml/engine/ep_select.hpp"
#include "ml/engine/image_preprocess.hpp"

namespace qm::ml {
namespace {

constexpr std::string_view kLog = "quillmere_lib::ml::clip_engine";

}  // namespace

GpuRecoveryState& gpu_recovery() {
    // Allocated once and never freed, so threads still running during static destruction can use
    // it.
    static auto* s = new GpuRecoveryState;
    return *s;
}

void note_main_session_failure(const RunError& failure) {
    const std::string& error = failure.text;
    GpuRecoveryState& s = gpu_recovery();
    // fetch_add returns the old count, so n includes this failure: 1 and 2 only warn, 3 and above
    // judge the provider failed.
    const std::uint64_t n = s.main_ep_fail_streak.fetch_add(1) + 1;
    const std::string name = main_ep_display_name();
    if (n <= 2) {
        log::warn(kLog, "[ClipEngine] 图像推理在主 EP({}) 上失败，回退 CPU（连续 {} 次）: {}", name, n, error);
        return;
    }
    s.main_ep_failed.store(true);
    const std::string key(ep_key(name));
    if (failure.device_lost) {
        arm_tdr_batch_override();
        // A non-zero time is what lets gpu_recovery_probe try again. The other branch does not set
        // it, so after a plain error with no earlier reset it is 0 and no probe follows.
        s.last_gpu_failure_ms.store(clip_surroundings().now_ms());
        // The old count is 2 only at the third reset, so this is logged once, just when
        // gpu_recovery_probe starts to refuse.
        if (s.gpu_reset_count.fetch_add(1) == 2) {
            log::warn(kLog, "[ClipEngine] 真实推理已累计 {} 次触发 GPU 重置，本进程不再试探恢复（静守 CPU）；重启应用可重置", 3);
        }
        clip_surroundings().reset_failed_ep(key);
        log::warn(kLog, "[ClipEngine] 主 EP({}) 单张推理触发 GPU 重置(TDR)，判定失效（仅本会话回退 CPU，不持久化）", name);
    } else {
        // The CPU is the last resort: it is never listed as failed.
        if (key != "cpu") clip_surroundings().mark_ep_failed(key);
        log::warn(kLog, "[ClipEngine] 主 EP({}) 图像推理连续失败 {} 次，判定失效，永久回退 CPU: {}", name, n, error);
    }
}

bool probe_main_session(ClipSessions& engine) {
    std::vector<float> zeros(kClipImageValues, 0.0f);
    std::lock_guard lock(engine.image_lock);
    if (!engine.image_session) return false;
    return engine.image_session->run(zeros, 1).has_value();
}

bool rebuild_main_session(ClipSessions& engine) {
    const std::string name = main_ep_display_name();
    if (name.empty() || ep_key(name) == "cpu") return false;
    const std::string key(ep_key(name));
    // Built before image_lock is taken, so a slow build holds up no inference, and a failed one
    // leaves the old session in place.
    auto built = engine.build_image ? engine.build_image(key) : build_image_session(engine.image_model_path, key, engine.intra_threads);
    if (!built) {
        log::warn(kLog, "[ClipEngine] 主 EP session 重建失败: {}", built.error().message);
        return false;
    }
    std::unique_ptr<ImageSession> old;
    {
        std::lock_guard lock(engine.image_lock);
        old = std::exchange(engine.image_session, std::move(*built));
    }
    // A session of a reset device can take long to release; nobody waits for it.
    std::thread([s = std::move(old)]() mutable { s.reset(); }).detach();
    log::info(kLog, "[ClipEngine] 主 EP session 重建成功（EP: {}），使用新 session 复测", key);
    return true;
}

bool gpu_recovery_probe(ClipSessions& engine) {
    GpuRecoveryState& s = gpu_recovery();
    if (!s.main_ep_failed.load()) return true;
    const std::uint64_t last = s.last_gpu_failure_ms.load();
    if (last == 0 || s.gpu_reset_count.load() >= 3) return false;
    const std::uint64_t now = clip_surroundings().now_ms();
    // With last = 1,000,000 a call at 1,299,999 is refused and one at 1,300,000 goes on. A clock
    // reading below last counts as no time passed instead of wrapping to a huge difference.
    if ((now > last ? now - last : 0) < kProbeSpacingMs) return false;
    bool expected = false;
    // Only the thread that flips the flag goes on to probe; the others return at once and stay on
    // the CPU.
    if (!s.recovery_probe_busy.compare_exchange_strong(expected, true)) return false;

    auto recover = [&] {
        s.probe_fail_streak.store(0);
        s.recovery_probe_busy.store(false);
        s.main_ep_failed.store(false);
        s.main_ep_fail_streak.store(0);
        s.last_gpu_failure_ms.store(0);
        s.rebuild_failures.store(0);
        log::info(kLog, "[ClipEngine] GPU 恢复探测成功，切回主 EP({})（batch 保持 1 以防再次触发 TDR）", main_ep_display_name());
        return true;
    };

    if (probe_main_session(engine)) return recover();
    const std::uint64_t p = s.probe_fail_streak.fetch_add(1) + 1;
    // The first failed probe just waits for the next turn; from the second on the session is
    // rebuilt, until three rebuilds in a row have failed.
    if (p >= 2 && s.rebuild_failures.load() <= 2) {
        log::info(kLog, "[ClipEngine] GPU 连续 {} 次探测失败，尝试重建主 EP session（旧 session 的 D3D12 设备可能已随 TDR 失效）", p);
        if (rebuild_main_session(engine)) {
            s.rebuild_failures.store(0);
            const bool ok = probe_main_session(engine);
            s.recovery_probe_busy.store(false);
            if (ok) return recover();
        } else {
            const std::uint64_t r = s.rebuild_failures.fetch_add(1) + 1;
            log::warn(kLog, "[ClipEngine] 主 EP session 重建失败（第 {} 次，满 3 次后本轮会话不再重建）", r);
        }
    }
    s.recovery_probe_busy.store(false);
    // now was read before the probe, so the wait counts from the start of this attempt.
    s.last_gpu_failure_ms.store(now);
    log::warn(kLog, "[ClipEngine] GPU 恢复探测失败，{} 分钟后重试（期间继续 CPU 推理）", 5);
    return false;
}

Result<std::unique_lock<std::mutex>> get_or_build_cpu_img_session(ClipSessions& engine) {
    std::unique_lock lock(engine.cpu_lock);
    if (engine.cpu_fallback_session) return lock;
    // Building takes no lock, so two threads may both build; the first to lock again stores its
    // session and the other's is dropped.
    lock.unlock();
    log::info(kLog, "[ClipEngine] 构建 CPU 回退 image session...");
    auto built = engine.build_image ? engine.build_image("cpu") : build_image_session(engine.image_model_path, "cpu", engine.intra_threads);
    if (!built) return std::unexpected(built.error());
    lock.lock();
    if (!engine.cpu_fallback_session) engine.cpu_fallback_session = std::move(*built);
    return lock;
}

}  // namespace qm::ml
