/*
 * Chooses the execution provider for the image session and builds that session.
 * select_execution_provider goes through stages: the configured backend, the cached provider, a
 * CPU start on first install, then a cascade over candidates. An early stage returns nullopt to
 * hand over to the next, so only the cascade can end the selection with an error. What is learnt
 * goes to the config folder for later starts, and the display name kept here tells the batch
 * sizing which provider is in use.
 */
#include "ml/engine/ep_select.hpp"

#include <atomic>
#include <mutex>
#include <optional>
#include <vector>

#include "core/config.hpp"
#include "ml/runtime/ep_bookkeeping.hpp"
#include "core/log/logger.hpp"
#include "ml/clip_state_seams.hpp"
#include "ml/runtime/clip_surroundings.hpp"
#include "ml/runtime/ep_names.hpp"
#include "ml/runtime/ep_detector.hpp"
#include "ml/engine/ep_probe.hpp"

namespace qm::ml {
namespace {

constexpr std::string_view kLog = "quillmere_lib::ml::clip_engine";

// Guards g_current_ep, which is set by the thread that loads the engine and may be read from
// others. The string is never freed, so it can still be read during process exit.
std::mutex g_ep_lock;
std::string* g_current_ep = new std::string;
// Keeps later selections in this process on the CPU after a first install. It is needed because
// the first success sets ep_probed, after which the config alone no longer looks like a first
// install.
std::atomic<bool> g_first_install_latch{false};

bool listed(const std::vector<FailedEp>& failed, std::string_view name) {
    for (const auto& f : failed)
        if (f.ep == name) return true;
    return false;
}

// Formats the names for the log, for example ["directml", "cpu"], or [] for an empty list.
std::string bracketed(const std::vector<FailedEp>& failed) {
    std::string out = "[";
    for (std::size_t i = 0; i < failed.size(); ++i) {
        if (i) out += ", ";
        out += "\"" + failed[i].ep + "\"";
    }
    return out + "]";
}

}  // namespace

// Returns a copy, so the caller holds no reference once the lock is released. The name is empty
// until a stage has built a session.
std::string main_ep_display_name() {
    std::lock_guard lock(g_ep_lock);
    return *g_current_ep;
}

void set_main_ep_display_name(std::string name) {
    std::lock_guard lock(g_ep_lock);
    *g_current_ep = std::move(name);
}

// Forgets only what this process holds. The cached provider and the failure records in the config
// folder stay as they are.
void reset_ep_choice() {
    set_main_ep_display_name("");
    g_first_install_latch.store(false);
}

namespace {

using SessionResult = Result<std::unique_ptr<ImageSession>>;

// The configured backend when it is one still supported, else "auto".
std::string configured_backend() {
    const auto config = core::load_config(clip_surroundings().config_dir());
    std::string backend = "auto";
    if (config && config->compute_backend) {
        const std::string& v = *config->compute_backend;
        // Only these three values pass. Any other leaves "auto" in place, so an outdated setting
        // leads to detection instead of an error.
        if (v == "cpu" || v == "directml" || v == "auto") {
            backend = v;
        } else {
            log::warn(kLog, "[ClipEngine] compute_backend='{}' 已不受支持（CUDA EP 已移除），本次按 auto 探测；建议把配置改回 auto", v);
        }
    }
    return backend;
}

// The backend the user chose, unless it failed on this machine before.
std::optional<SessionResult> try_user_backend(const std::string& backend, const std::filesystem::path& image_model,
                                              unsigned intra_threads) {
    if (listed(ml::active_failed_eps(clip_surroundings().config_dir()), backend)) {
        log::warn(kLog,
                  "[ClipEngine] User-specified EP '{}' marked unavailable on this machine, skipping (call reset_ep_cache to force retry)",
                  backend);
        return std::nullopt;
    }
    // An explicit choice is still probed. The result is not written to the config either way:
    // success does not cache the provider, and failure is only logged before the automatic stages
    // take over.
    auto session = probe_ep_in_subprocess(image_model, backend, intra_threads, false);
    if (session) {
        set_main_ep_display_name(ep_display_name(backend));
        log::info(kLog, "[ClipEngine] {} EP initialized successfully (user-specified)", ep_display_name(backend));
        return session;
    }
    log::warn(kLog, "[ClipEngine] User-specified EP '{}' failed: {}, falling back to auto-detect/cascade", backend,
              session.error().message);
    return std::nullopt;
}

// The provider that worked last time; a cache that no longer holds is cleared.
std::optional<SessionResult> try_cached_ep(const std::filesystem::path& image_model, unsigned intra_threads) {
    // A config that cannot be loaded is treated like one without a cached provider, and the
    // selection moves on to detection.
    const auto config = core::load_config(clip_surroundings().config_dir());
    if (!config || !config->cached_ep) return std::nullopt;
    const std::string cached = *config->cached_ep;
    if (cached != "cpu" && cached != "directml") {
        log::info(kLog, "[ClipEngine] Cached EP '{}' no longer supported (CUDA removed), clearing cache", cached);
        ml::clear_cached_ep(clip_surroundings().config_dir());
        return std::nullopt;
    }
    if (listed(ml::active_failed_eps(clip_surroundings().config_dir()), cached)) {
        log::info(kLog, "[ClipEngine] Cached EP '{}' marked unavailable, skipping", cached);
        // Clearing the entry sends the next selection straight to detection instead of finding the
        // same unavailable provider again.
        ml::clear_cached_ep(clip_surroundings().config_dir());
        return std::nullopt;
    }
    log::info(kLog, "[ClipEngine] Trying cached EP: {}", cached);
    // Passes skip_probe as true because this provider has loaded here before. A GPU provider is
    // then built in this process under the crash marker, so a crash still leaves a trace.
    auto session = probe_ep_in_subprocess(image_model, cached, intra_threads, true);
    if (session) {
        set_main_ep_display_name(ep_display_name(cached));
        log::info(kLog, "[ClipEngine] Cached EP '{}' initialized successfully", cached);
        return session;
    }
    log::warn(kLog, "[ClipEngine] Cached EP '{}' failed: {}, re-detecting", cached, session.error().message);
    // The provider loses its cache entry but is not marked as failed, so the cascade in this same
    // selection may try it again, this time with the probe.
    ml::clear_cached_ep(clip_surroundings().config_dir());
    return std::nullopt;
}

// On a first install with a GPU recommended, the first load is on the CPU (and latched for
// this run): the GPU is probed on the next start.
std::optional<SessionResult> try_first_install_cpu(const std::string& recommended, const std::vector<FailedEp>& failed,
                                                   const std::filesystem::path& image_model, unsigned intra_threads) {
    const auto now_cfg = core::load_config(clip_surroundings().config_dir());
    // All three signs must be missing: a cached provider, the ep_probed flag and any active
    // failure. A config that cannot be loaded counts as having neither of the first two.
    const bool first_install = !(now_cfg && now_cfg->cached_ep) && !(now_cfg && now_cfg->ep_probed) && failed.empty();
    // The latch stands in for the first-install test on later calls, but the stage still applies
    // only when the GPU is recommended. With "cpu" recommended the cascade reaches the CPU by
    // itself.
    if (!(first_install || g_first_install_latch.load()) || recommended != "directml") return std::nullopt;
    // Set before the build, so the latch holds for this process even if the CPU session then fails
    // to load.
    g_first_install_latch.store(true);
    log::info(kLog,
              "[ClipEngine] First install detected (ep_probed=false, no cached_ep, no failed_eps), using CPU EP for safe initial load. GPU acceleration will be probed on next startup.");
    auto session = build_image_session(image_model, "cpu", intra_threads);
    if (session) {
        set_main_ep_display_name("CPU");
        // Only the flag is written, not a cached provider. On the next start the install no longer
        // counts as first and no cache points to the CPU, so the cascade gets to try "directml".
        ml::set_ep_probed(clip_surroundings().config_dir());
        log::info(kLog, "[ClipEngine] CPU EP initialized successfully (first-install safe mode), ep_probed=true (not cached as cpu)");
        return session;
    }
    log::warn(kLog, "[ClipEngine] CPU EP failed on first install (unexpected): {}, falling through to cascade",
              session.error().message);
    return std::nullopt;
}

// Each candidate not known to fail, in order; the first that loads is cached, each failure marked.
SessionResult run_cascade(const std::vector<std::string>& candidates, const std::vector<FailedEp>& failed,
                          const std::filesystem::path& image_model, unsigned intra_threads) {
    std::string last_error;
    for (const auto& candidate : candidates) {
        // The list was read before the loop, so a mark made during the cascade affects later
        // selections and not this one.
        if (listed(failed, candidate)) continue;
        auto session = probe_ep_in_subprocess(image_model, candidate, intra_threads, false);
        if (session) {
            set_main_ep_display_name(ep_display_name(candidate));
            // Caching lets the next selection take the try_cached_ep path, which needs no probe.
            ml::set_cached_ep(candidate, clip_surroundings().config_dir());
            log::info(kLog, "[ClipEngine] {} EP initialized successfully (cascade), cached", ep_display_name(candidate));
            return session;
        }
        log::warn(kLog, "[ClipEngine] EP '{}' failed: {}, trying next fallback", candidate, session.error().message);
        ml::mark_ep_failed(candidate, clip_surroundings().config_dir());
        last_error = session.error().message;
    }
    return fail("AI 加速引擎加载失败: {}", last_error);
}

}  // namespace

Result<std::unique_ptr<ImageSession>> select_execution_provider(const std::filesystem::path& image_model,
                                                                unsigned intra_threads) {
    const std::string backend = configured_backend();
    log::info(kLog, "[ClipEngine] compute_backend={}, model={}", backend, image_model.string());
    if (backend != "auto") {
        // The optional says whether the stage settled the matter, and the Result inside it is the
        // session. These stages fill the optional only on success, so returning it here never
        // passes on an error.
        if (auto session = try_user_backend(backend, image_model, intra_threads)) return std::move(*session);
    }
    if (auto session = try_cached_ep(image_model, intra_threads)) return std::move(*session);

    // Hardware detection waits until the configured and cached providers have been ruled out, so a
    // start with a working cache does without it.
    const std::string recommended(recommended_ep_name(detect_recommended_ep()));
    log::info(kLog, "[ClipEngine] Hardware detected EP: {}", recommended);
    const auto failed = ml::active_failed_eps(clip_surroundings().config_dir());
    if (!failed.empty()) log::info(kLog, "[ClipEngine] Skipping disabled EPs (cached failure): {}", bracketed(failed));
    if (auto session = try_first_install_cpu(recommended, failed, image_model, intra_threads)) return std::move(*session);
    // The CPU comes last as the fallback. With "directml" recommended but already listed as
    // failed, the cascade skips it and goes directly to "cpu".
    const std::vector<std::string> candidates =
        recommended == "directml" ? std::vector<std::string>{"directml", "cpu"} : std::vector<std::string>{"cpu"};
    return run_cascade(candidates, failed, image_model, intra_threads);
}

}  // namespace qm::ml
