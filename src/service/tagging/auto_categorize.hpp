// auto_categorize: the keyword rules that sort photos with recognised text into eight
// document-like categories, their preview and their undoable apply (one task run, "auto" tag
// rows and their action_log rows), the background apply of start_auto_categorize with its
// AutoCategorizeState, and the undo of the newest applying run. Applying runs never overlap:
// an apply waits for the one in progress, and a start while one is applying or pending starts
// nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "db/sql/library_database.hpp"
#include "records/command_results.hpp"

namespace qm::service {

struct CategorizeRule {
    std::string_view category;
    std::vector<std::string_view> keywords;
};
const std::vector<CategorizeRule>& auto_categorize_rules();

struct CategoryMatch {
    std::vector<std::string> categories;  // in table order
    std::vector<std::string> keywords;    // the matched keyword of each, lower-cased
};
// Lines are matched one at a time; per category the first keyword (table order) found in any
// line, both sides lower-cased.
CategoryMatch match_categories(const std::vector<std::string>& lines);
// The distinct matched keywords joined with "、", cut to 80 characters.
std::string sample_text(const std::vector<std::string>& keywords);

// `db` null: "DB 未初始化".
Result<AutoCategorizeResult> auto_categorize_run(db::LibraryDatabase* db, bool apply, std::uint64_t sample_limit);
Result<AutoCategorizeResult> auto_categorize_preview(db::LibraryDatabase* db, std::uint64_t sample_limit = 50);
// Waits for an applying run in progress, then applies.
Result<AutoCategorizeResult> auto_categorize_apply(db::LibraryDatabase* db, std::uint64_t sample_limit = 50);
// The number of tag rows removed (0 with nothing to undo).
Result<std::uint64_t> undo_auto_categorize(db::LibraryDatabase* db);

using BackgroundPost = std::function<void(std::function<void()>)>;
struct BackgroundCategorize {
    std::function<db::LibraryDatabase*()> db;
    BackgroundPost post;          // the blocking pool's
    bool wait_for_idle_user = true;  // the 20 s wait and the pacing; tests switch it off
};
// False when a run was applying or pending, so nothing started.
bool start_auto_categorize(const BackgroundCategorize& how);
// The process's: read_db, the runtime's blocking pool.
BackgroundCategorize shared_background_categorize();

}  // namespace qm::service
