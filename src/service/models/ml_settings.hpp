// ml_settings: the machine-learning settings of the settings panel, kept in config.json: the
// compute backend and model download address, the image batch size the user locks for
// indexing (1..256, or none to let the provider choose) and the provider choice the next engine
// start makes afresh. A config.json that exists but does not read is never overwritten: the
// changes answer its error and change nothing, the batch lock included.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/data_dirs.hpp"
#include "platform/error.hpp"
#include "records/status_records.hpp"

namespace qm::service {

// Unset download addresses read as empty: none is built in.
MlConfig ml_config(const std::filesystem::path& config_dir = platform::config_dir());
// Also forgets the chosen and the failed providers, so the next engine start chooses afresh.
// The backend and the address are judged by core/setting_checks, as every door to config.json
// judges them: the backend "auto", "cpu" or "directml"; the address empty (none) or one the
// model download accepts (https, or http to this machine), of at most 2 KiB. Anything else is
// refused (invalid_argument, naming the argument) and nothing is stored.
Result<void> set_ml_config(const std::string& compute_backend, const std::string& model_download_url,
                           const std::filesystem::path& config_dir = platform::config_dir());
// Saved, then locked for the indexing jobs at once; a size outside 1..256 is refused.
// The locked batch size as saved; none when unset or the settings do not read.
std::optional<std::uint64_t> embed_batch(const std::filesystem::path& config_dir = platform::config_dir());
Result<void> set_embed_batch(std::optional<std::uint64_t> size,
                             const std::filesystem::path& config_dir = platform::config_dir());
Result<void> reset_ep_cache(const std::filesystem::path& config_dir = platform::config_dir());

}  // namespace qm::service
