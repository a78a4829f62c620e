/*
 * Matches folders by normalized key when reading, and leaves writing to the config setter, adding
 * only its own prefix to a failure's message.
 */
#include "service/library/dir_exclusions.hpp"

#include <algorithm>

#include "core/config.hpp"
#include "core/path_rules.hpp"

namespace qm::service {

std::vector<std::string> get_dir_exclusions(std::string_view dir, const std::filesystem::path& config_dir) {
    std::vector<std::string> out;
    auto config = core::load_config(config_dir);
    if (!config) return out;
    const std::string key = core::normalize_path(dir);
    for (const auto& [folder, texts] : config->excluded_subdirs) {
        // The loop goes on after a match: two stored spellings of one folder normalize to the same
        // key, and their texts are then merged, with those already taken skipped.
        if (core::normalize_path(folder) != key) continue;
        for (const auto& t : texts)
            if (std::find(out.begin(), out.end(), t) == out.end()) out.push_back(t);
    }
    return out;
}

Result<void> set_dir_exclusions(std::string_view dir, const std::vector<std::string>& excluded,
                                const std::filesystem::path& config_dir) {
    if (auto r = core::set_dir_exclusions_in_config(dir, excluded, config_dir); !r)
        return fail("保存排除的子文件夹失败: {}", r.error().message);
    return {};
}

}  // namespace qm::service
