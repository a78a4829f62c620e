// setting_checks: what each setting of config.json may hold. Every door that stores a setting
// (the settings view's merge, the machine-learning settings, the AI configuration) judges the
// values it changes here, so a value one door refuses no other door stores. Only values a call
// changes are judged: a file written by hand is never refused for what the call left alone.
// A refusal is invalid_argument and its text names the argument ("参数 <name> ...").
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/error.hpp"
#include "records/app_config_record.hpp"

namespace qm::core {

inline constexpr std::size_t kMaxSettingWordBytes = 64;   // theme, language, provider names
inline constexpr std::size_t kMaxModelAddressBytes = 2048;
inline constexpr std::size_t kMaxApiKeyBytes = 1024;
inline constexpr std::size_t kMaxFolderTextBytes = 4096;  // PATH_MAX
inline constexpr std::size_t kMaxSourceFolders = 1024;
inline constexpr std::size_t kMaxExclusionsPerFolder = 4096;
inline constexpr std::size_t kMaxFailedProviders = 16;
inline constexpr std::uint64_t kMaxEmbedBatch = 256;

// "auto", "cpu" or "directml".
Result<void> check_compute_backend(std::string_view value, std::string_view name);
// Empty (none) or an address the model download accepts (https, or http to this machine).
Result<void> check_model_address(std::string_view value, std::string_view name);
// None (automatic) or 1..kMaxEmbedBatch.
Result<void> check_embed_batch(std::optional<std::uint64_t> size);
// Each field `after` changes against `before`, by the rules above and the bounds of this header.
Result<void> check_setting_changes(const AppConfig& before, const AppConfig& after);

}  // namespace qm::core
