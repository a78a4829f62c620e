// env_switches: the environment switches of background work, each read once per process.
// load_env_switches() reads them all at start (main calls it before any thread exists); a
// switch first used without it reads its variable then. Later changes to the environment
// have no effect. The parsers are pure, for tests.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace qm::core {

inline constexpr double kDefaultBgDuty = 0.75;

// QUILLMERE_EMBED_NO_DEGRADE: exactly "1" or "true" in any case; nothing trimmed.
bool parse_embed_no_degrade(std::optional<std::string_view> value);
// QUILLMERE_PHASE_MODE: trimmed "0" or "false" in any case switch it off; anything else on.
bool parse_phase_mode(std::optional<std::string_view> value);
// QUILLMERE_BG_DUTY: a decimal number without spaces, clamped to 0.05..1.0; else 0.75
// (also for NaN and infinities, which have no sensible duty).
double parse_bg_duty(std::optional<std::string_view> value);
// QUILLMERE_TEST_POWER_ROOT (tests only): an absolute folder that stands for / when the power
// watch reads /sys (a fake power_supply tree); anything else (unset, empty, relative) is none.
std::optional<std::filesystem::path> parse_test_power_root(std::optional<std::string_view> value);

bool embed_no_degrade();    // EMBED_NO_DEGRADE
bool phase_mode_enabled();  // PHASE_MODE_ENABLED
double bg_duty();           // BG_DUTY
const std::optional<std::filesystem::path>& test_power_root();

void load_env_switches();

}  // namespace qm::core
