/*
 * Works out the image batch size from several sources kept in one BatchState, reached through
 * g_state. The config, environment and video memory values are read on first use and then held, so
 * later calls only load atomics. effective_embed_batch asks the sources in priority order and
 * takes the first non-zero answer. lock_embed_batch and arm_tdr_batch_override change the state
 * while the process runs, and the next call sees it.
 */
#include "ml/engine/embed_batch.hpp"

#include <atomic>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>
#include <string>

#include "core/config.hpp"
#include "core/log/logger.hpp"
#include "ml/clip_state_seams.hpp"
#include "ml/runtime/clip_surroundings.hpp"
#include "ml/runtime/clip_worker_client.hpp"
#include "ml/runtime/clip_mode.hpp"
#include "ml/engine/clip_session.hpp"
#include "ml/runtime/ep_detector.hpp"
#include "ml/engine/ep_select.hpp"
#include "ml/engine/gpu_recovery.hpp"

namespace qm::ml {
namespace {

constexpr std::string_view kLog = "quillmere_lib::ml::clip_engine";

// In user, env and tdr_override a 0 means that the source has no say. A once_flag cannot be
// rearmed, which is why a reset installs a whole new state instead of clearing this one.
struct BatchState {
    std::atomic<std::size_t> user{0};
    std::atomic<bool> user_seeded{false};
    std::mutex user_seed_lock;
    std::atomic<std::size_t> env{0};
    std::once_flag env_once;
    std::atomic<std::size_t> tdr_override{0};
    std::atomic<std::uint64_t> vram_mb{0};
    std::once_flag vram_once;
};

// Tests swap in a fresh state; the old ones stay reachable for readers that still hold them.
std::vector<std::unique_ptr<BatchState>>& all_states() {
    // Created on first call, so it is ready while g_state is being initialised, and never deleted,
    // so states stay valid during process exit.
    static auto* v = new std::vector<std::unique_ptr<BatchState>>;
    return *v;
}
BatchState* first_state() {
    all_states().push_back(std::make_unique<BatchState>());
    return all_states().back().get();
}
BatchState* g_state = first_state();

std::size_t user_batch() {
    BatchState& s = *g_state;
    if (!s.user_seeded.load()) {
        std::lock_guard lock(s.user_seed_lock);
        // Checked again under the lock, since another thread may have seeded the value while this
        // one waited. lock_embed_batch sets the flag under the same lock, so a late config read
        // cannot overwrite the user's new choice.
        if (!s.user_seeded.load()) {
            std::size_t value = 0;
            if (auto cfg = core::load_config(clip_surroundings().config_dir()); cfg && cfg->embed_batch && *cfg->embed_batch != 0) {
                const std::uint64_t v = *cfg->embed_batch;
                if (v <= kMaxEmbedBatch) {
                    value = static_cast<std::size_t>(v);
                    log::info(kLog, "[ClipEngine] 设置面板锁定推理批大小 = {}", v);
                } else {
                    // A hand-edited size would reach the encoder unchecked; the panel only offers 1..256.
                    log::warn(kLog, "[ClipEngine] config.json embed_batch={} 超出 1..=256，忽略", v);
                }
            }
            // The value goes in before the flag, so a reader that sees the flag set here does not
            // pick up the unseeded 0.
            s.user.store(value);
            s.user_seeded.store(true);
        }
    }
    return s.user.load();
}

// Trimmed decimal with an optional '+'; nullopt when it does not parse.
std::optional<std::uint64_t> parse_count(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    // from_chars rejects a leading '+', so it is removed here. A lone "+" becomes empty text and
    // fails below.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    std::uint64_t n = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    // The whole text must be consumed: " +16 " gives 16, while "16x", "-1" and a number too large
    // for 64 bits give nullopt.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return n;
}

// The variable is read once per state, so changing it later has no effect. Text that is not a
// number is ignored silently, and a number out of range is logged.
std::size_t env_batch() {
    BatchState& s = *g_state;
    std::call_once(s.env_once, [&] {
        const char* v = std::getenv("QUILLMERE_EMBED_BATCH");
        const auto n = v ? parse_count(v) : std::nullopt;
        if (!n) return;
        if (*n >= 1 && *n <= kMaxEmbedBatch) {
            log::info(kLog, "[ClipEngine] QUILLMERE_EMBED_BATCH={} 生效（A/B 测试覆盖）", *n);
            s.env.store(static_cast<std::size_t>(*n));
        } else {
            log::warn(kLog, "[ClipEngine] QUILLMERE_EMBED_BATCH={} 超出 1..=256，忽略", *n);
        }
    });
    return s.env.load();
}

std::size_t dml_batch() {
    BatchState& s = *g_state;
    std::call_once(s.vram_once, [&] {
        const auto choice = pick_dml_device();
        // With no device chosen the memory counts as 0, for which dml_default_batch answers 8.
        const std::uint64_t mb = choice ? choice->dedicated_vram_mb : 0;
        s.vram_mb.store(mb);
        log::info(kLog, "[ClipEngine] DML 独立显存 {}MB → 默认 batch {}", mb, dml_default_batch(mb));
    });
    return dml_default_batch(s.vram_mb.load());
}

}  // namespace

// Applies env_batch's rule without its cache or log: "32" gives 32, while "0", "257" and a missing
// value give 0.
std::size_t parse_embed_batch_env(std::optional<std::string_view> value) {
    const auto n = value ? parse_count(*value) : std::nullopt;
    return n && *n >= 1 && *n <= kMaxEmbedBatch ? static_cast<std::size_t>(*n) : 0;
}

// Steps by dedicated memory in MB: 2047 gives 4, 2048 gives 8, 4096 gives 16 and 6144 gives 32. A
// 0 means the size is unknown or no device was chosen, and takes the middle value 8 rather than
// the smallest step.
std::size_t dml_default_batch(std::uint64_t mb) {
    if (mb > 6143) return 32;
    if (mb >= 3800) return 16;
    if (mb >= 2048) return 8;
    if (mb >= 1) return 4;
    return 8;
}

std::size_t effective_embed_batch() {
    if (clip_worker_mode()) {
        if (const std::size_t u = user_batch()) return u;
        if (const std::size_t w = worker_reported_batch()) return w;
        return 8;
    }
    // A recorded GPU failure comes before the forced size and the user's lock, because the images
    // then run on the CPU session. The forced size counts once the failure time is back at 0.
    if (gpu_recovery().last_gpu_failure_ms.load() != 0) return cpu_embed_batch();
    if (const std::size_t t = g_state->tdr_override.load()) return t;
    if (const std::size_t u = user_batch()) return u;
    if (const std::size_t e = env_batch()) return e;
    if (main_ep_display_name() == "DirectML") return dml_batch();
    return cpu_embed_batch();
}

void lock_embed_batch(std::optional<std::size_t> value) {
    BatchState& s = *g_state;
    {
        std::lock_guard lock(s.user_seed_lock);
        // Marks the value as seeded even when the lock is being removed, so user_batch does not
        // bring back the size from config.json afterwards.
        s.user_seeded.store(true);
    }
    if (value) {
        s.user.store(*value);
        s.tdr_override.store(0);
        log::info(kLog, "[ClipEngine] 用户锁定推理批大小 = {}（已清除 TDR override，立即生效）", *value);
    } else {
        s.user.store(0);
        s.tdr_override.store(0);
        log::info(kLog, "[ClipEngine] 推理批大小恢复自动（按 EP/显存分档）");
    }
}

void arm_tdr_batch_override() {
    const std::size_t e = env_batch();
    // Without a usable environment size the batch drops to 1. The override outranks the user's
    // lock until lock_embed_batch clears it.
    g_state->tdr_override.store(e != 0 ? e : 1);
}

void reset_embed_batch() {
    all_states().push_back(std::make_unique<BatchState>());
    g_state = all_states().back().get();
}

}  // namespace qm::ml
