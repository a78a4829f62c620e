/*
 * Locates the governor's threshold file, reads it with a fall-back to default thresholds, and
 * saves it by replacing it as a whole.
 */
#include "core/governor/governor_config.hpp"

#include <system_error>

#include "platform/data_dirs.hpp"
#include "platform/file_io.hpp"

namespace qm::core {

namespace fs = std::filesystem;

fs::path governor_config_path() {
    return platform::roaming_data_dir() / "clip-quillmere" / "tarnwick" / "governor.json";
}

ResourceGovernorConfig load_governor_config(const fs::path& file) {
    std::error_code ec;
    // Two levels up from the file: for the standard path this makes clip-quillmere, while tarnwick
    // is left for the save to create.
    fs::create_directories(file.parent_path().parent_path(), ec);
    if (!fs::exists(file, ec)) return {};
    auto text = platform::read_file(file);
    if (!text) return {};
    return parse_governor_config(*text).value_or(ResourceGovernorConfig{});
}

Result<void> save_governor_config(const ResourceGovernorConfig& config, const fs::path& file) {
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    return platform::write_file_atomic(file, governor_config_writer(config));
}

}  // namespace qm::core
