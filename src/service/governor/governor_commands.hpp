// governor_commands: what the UI's governor commands do, as plain functions; the IPC
// adapters decode the arguments, call these and encode the results.
//   get_governor_config   -> the thresholds (no evaluation)
//   set_governor_config   -> validate (0.3..0.99 inclusive), save governor.json, then apply
//   report_user_activity  -> stamps the user's last activity
//   get_system_load       -> a snapshot, also set on the SystemLoad watch
//   set_blurhash_paused   -> the flag the BlurHash generator holds back on
#pragma once

#include <filesystem>

#include "core/governor/governor.hpp"
#include "core/governor/governor_config.hpp"
#include "platform/error.hpp"

namespace qm::service {

ResourceGovernorConfig get_governor_config(const core::ResourceGovernor& governor);
// A failed save leaves the thresholds in memory as they were.
Result<void> set_governor_config(core::ResourceGovernor& governor, const ResourceGovernorConfig& config,
                                 const std::filesystem::path& file);
GovernorStatus get_system_load(core::ResourceGovernor& governor);

// Process-wide forms.
ResourceGovernorConfig get_governor_config();
Result<void> set_governor_config(const ResourceGovernorConfig& config);
void report_user_activity();
GovernorStatus get_system_load();

// BLURHASH_PAUSED in shared state; the BlurHash generator reads it there.
void set_blurhash_paused(bool paused);

}  // namespace qm::service
