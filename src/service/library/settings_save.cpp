#include "service/library/settings_save.hpp"

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "bridge/settings.hpp"
#include "core/log/logger.hpp"
#include "core/path_rules.hpp"
#include "service/library/removals/removal_journal.hpp"

namespace qm::service {
namespace {

constexpr std::string_view kLog = "quillmere_lib::commands::library";

struct FolderChange {
    std::vector<std::string> leaving;  // listed now, not in the new list
    std::vector<std::string> listed;   // the new list
};

// Nothing when the call does not set a folder list (or sets one the save will refuse).
FolderChange folder_change(const json::Value& data) {
    FolderChange out;
    if (!data.is_object() || !data.contains("image_dirs") || !data["image_dirs"].is_array()) return out;
    std::set<std::string> keys;
    for (const auto& d : data["image_dirs"]) {
        if (!d.is_string()) return {};
        out.listed.push_back(d.get<std::string>());
        keys.insert(core::normalize_path(out.listed.back()));
    }
    for (const auto& d : bridge::ui_settings().image_dirs)
        if (!d.empty() && !keys.contains(core::normalize_path(d))) out.leaving.push_back(d);
    return out;
}

}  // namespace

Result<void> save_ui_settings(const json::Value& data, db::LibraryDatabase* db) {
    const FolderChange change = folder_change(data);
    bool noted = false;
    if (db != nullptr && !change.leaving.empty()) {
        // Not noted: the folder's photos stay after a kill before their removal, as any photo
        // outside the sources does; the settings are saved all the same.
        if (auto n = note_removal_areas(*db, change.leaving); !n)
            log::warn(kLog, "[Settings] 记录待移除的来源文件夹失败: {}", n.error().message);
        else noted = true;
    }
    auto saved = bridge::merge_settings(data);
    if (db == nullptr) return saved;
    const auto& withdrawn = saved ? change.listed : change.leaving;
    if ((saved || noted) && !withdrawn.empty())
        if (auto c = clear_removal_areas(*db, withdrawn); !c)
            log::warn(kLog, "[Settings] 撤回待移除的来源文件夹失败: {}", c.error().message);
    return saved;
}

Result<void> save_ui_settings(const json::Value& data) { return save_ui_settings(data, db::read_db()); }

}  // namespace qm::service
