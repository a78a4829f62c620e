#include "service/library/scope/dir_exclusions.hpp"

#include <algorithm>

#include "core/config.hpp"
#include "core/log/logger.hpp"
#include "core/path_rules.hpp"
#include "service/library/folders/source_status.hpp"
#include "service/library/removals/removal_journal.hpp"

namespace qm::service {
namespace {

constexpr std::string_view kLog = "quillmere_lib::commands::library";

Result<void> check_exclusions(std::string_view dir, const std::vector<std::string>& excluded) {
    const std::string dir_key = core::normalize_path(dir);
    // "." and ".." would let an entry's key begin with the folder's while the folder it names
    // lies elsewhere. "/" keys to "", below which is every absolute path.
    if (!core::is_plain_absolute(dir))
        return fail(ErrorCode::invalid_argument, "参数 dir 不是来源文件夹的绝对路径: {}", dir);
    for (std::size_t i = 0; i < excluded.size(); ++i) {
        const std::string key = core::normalize_path(excluded[i]);
        const bool below = key.size() > dir_key.size() + 1 && key.starts_with(dir_key) && key[dir_key.size()] == '/';
        if (!below || !core::is_plain_absolute(excluded[i]))
            return fail(ErrorCode::invalid_argument, "参数 excluded[{}] 不是 {} 下的子文件夹: {}", i, dir, excluded[i]);
    }
    return {};
}

// Entries are kept for the source folders of the settings alone: any other folder's list would be
// stored and never read. An empty list clears whatever entry the folder has (a folder just
// removed from the sources still has its entry cleared).
Result<void> check_source_folder(std::string_view dir, const std::filesystem::path& config_dir) {
    auto config = core::load_config(config_dir);
    if (!config) return fail("保存排除的子文件夹失败: {}", config.error().message);
    const std::string key = core::normalize_path(dir);
    const bool source = std::any_of(config->image_dirs.begin(), config->image_dirs.end(),
                                    [&](const std::string& d) { return core::normalize_path(d) == key; });
    if (!source) return fail(ErrorCode::invalid_argument, "参数 dir 不是图库的来源文件夹: {}", dir);
    return {};
}

}  // namespace

std::vector<std::string> get_dir_exclusions(std::string_view dir, const std::filesystem::path& config_dir) {
    std::vector<std::string> out;
    auto config = core::load_config(config_dir);
    if (!config) return out;
    const std::string key = core::normalize_path(dir);
    for (const auto& [folder, texts] : config->excluded_subdirs) {
        if (core::normalize_path(folder) != key) continue;
        for (const auto& t : texts)
            if (std::find(out.begin(), out.end(), t) == out.end()) out.push_back(t);
    }
    return out;
}

Result<void> save_dir_exclusions(std::string_view dir, const std::vector<std::string>& excluded,
                                 const std::filesystem::path& config_dir) {
    if (auto checked = check_exclusions(dir, excluded); !checked) return checked;
    if (!excluded.empty()) {
        if (auto source = check_source_folder(dir, config_dir); !source) return source;
    }
    if (auto r = core::set_dir_exclusions_in_config(dir, excluded, config_dir); !r)
        return fail("保存排除的子文件夹失败: {}", r.error().message);
    return {};
}

Result<std::uint64_t> set_dir_exclusions(const IndexPlaces& places, std::string_view dir,
                                         const std::vector<std::string>& excluded) {
    if (auto checked = check_exclusions(dir, excluded); !checked) return std::unexpected(checked.error());
    // Noted before the settings change: a kill before the photos are out ends in the whole
    // removal at the next start, not in excluded photos that stay in the library.
    const bool noted = places.database != nullptr && !excluded.empty() &&
                       note_removal_areas(*places.database, excluded).has_value();
    const auto clear_note = [&] {
        if (noted) (void)clear_removal_areas(*places.database, excluded);
    };
    if (auto saved = save_dir_exclusions(dir, excluded, places.config_dir); !saved) {
        clear_note();
        return std::unexpected(saved.error());
    }
    // The folder's record is counted again at once, a run's word kept: its counts follow the
    // photos that left (or came back into view), not the last walk.
    const auto recount = [&] { recount_source_record(places.database, dir, places.config_dir); };
    if (excluded.empty()) {
        recount();
        return 0;
    }
    auto config = core::load_config(places.config_dir);
    if (!config) return 0;
    auto gone = remove_unheld_photos(places, excluded, *config);
    if (!gone) {
        log::warn(kLog, "[DB] set_dir_exclusions: 移除排除文件夹下的照片失败 {}: {}", dir, gone.error().message);
        return 0;
    }
    clear_note();
    if (!gone->empty()) log::info(kLog, "[DB] set_dir_exclusions: 移除 {} 张排除文件夹下的照片 {}", gone->size(), dir);
    recount();
    return gone->size();
}

}  // namespace qm::service
