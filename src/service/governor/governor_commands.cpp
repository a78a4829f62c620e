/*
 * Carries out the governor commands. The overloads that take a governor hold the logic, and their
 * shorter namesakes pass in the process-wide one. A new configuration passes both range checks,
 * then goes to the file, then to the governor, and the first failure ends the call.
 */
#include "service/governor/governor_commands.hpp"

#include "core/shared_state.hpp"
#include "core/governor/user_activity.hpp"

namespace qm::service {
ResourceGovernorConfig get_governor_config(const core::ResourceGovernor& governor) { return governor.config(); }

Result<void> set_governor_config(core::ResourceGovernor& governor, const ResourceGovernorConfig& config,
                                 const std::filesystem::path& file) {
    // Written so that NaN fails the check too.
    if (!(config.cpu_threshold >= 0.3f && config.cpu_threshold <= 0.99f)) {
        return fail_text("CPU threshold must be between 30% and 99%");
    }
    if (!(config.memory_threshold >= 0.3f && config.memory_threshold <= 0.99f)) {
        return fail_text("Memory threshold must be between 30% and 99%");
    }
    // Applied before saving, a failed write would leave the running thresholds different from the
    // stored ones.
    if (auto saved = core::save_governor_config(config, file); !saved) return saved;
    governor.apply_config(config);
    return {};
}

GovernorStatus get_system_load(core::ResourceGovernor& governor) {
    GovernorStatus status = governor.snapshot();
    // The same snapshot is published and returned, so the watch and the caller see equal values.
    core::set_system_load(status);
    return status;
}

ResourceGovernorConfig get_governor_config() { return get_governor_config(core::governor()); }

Result<void> set_governor_config(const ResourceGovernorConfig& config) {
    return set_governor_config(core::governor(), config, core::governor_config_path());
}

void report_user_activity() { core::user_activity().record(); }

GovernorStatus get_system_load() { return get_system_load(core::governor()); }

void set_blurhash_paused(bool paused) { *core::blurhash_paused()->lock() = paused; }

}  // namespace qm::service
