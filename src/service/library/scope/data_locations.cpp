/*
 * Lists the data places and decides whether a path may be opened, asking the asset scope first and
 * trying the wider matches only after it refuses.
 */
#include "service/library/scope/data_locations.hpp"

#include "core/config.hpp"
#include "core/path_rules.hpp"
#include "platform/data_dirs.hpp"
#include "service/library/backup_files.hpp"
#include "service/library/scope/asset_scope.hpp"

namespace qm::service {

namespace fs = std::filesystem;

std::vector<fs::path> data_locations() {
    const fs::path a = platform::app_data_dir();
    return {a, a / "vec.f16", platform::photo_db_path(), a / "thumbnails", platform::user_model_dir()};
}

std::vector<fs::path> data_folder_secrets() { return {core::config_key_path()}; }

Result<fs::path> check_openable(const fs::path& path) {
    auto in_scope = asset_scope().check(path);
    // A relative path or one with a NUL keeps the scope's refusal and never reaches the
    // comparisons below.
    if (in_scope || !path.is_absolute() || holds_nul(path)) return in_scope;
    const auto real = core::resolved_path(path);
    if (!real) return in_scope;
    for (const auto& place : data_locations()) {
        // Equality, not containment: a file inside thumbnails does not match here.
        if (auto r = core::resolved_path(place); r && *r == *real) return *real;
    }
    if (holds_backup_files(*real)) return *real;
    return in_scope;
}

}  // namespace qm::service
