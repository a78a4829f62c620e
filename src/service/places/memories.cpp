#include "service/places/memories.hpp"

#include <map>

namespace qm::service {

std::vector<Memory> group_memories(const std::vector<db::DatedPhoto>& rows, std::string_view kind,
                                   std::string_view suffix) {
    std::map<std::string, std::vector<std::string>, std::greater<>> by_year;
    for (const auto& r : rows) by_year[r.year].push_back(r.path);
    std::vector<MemoryYearGroup> groups;
    groups.reserve(by_year.size());
    for (auto& [year, paths] : by_year) groups.push_back({year, std::move(paths)});
    std::vector<Memory> out;
    assemble_memory_cards(kind, suffix, groups, out);
    return out;
}

Result<std::vector<Memory>> memories(db::LibraryDatabase* db, std::chrono::system_clock::time_point now) {
    if (db == nullptr) return fail_text("DB 未初始化");
    // One pass for both kinds: the two reads each walked the capture days and their photos, and
    // a photo of both came back twice to be told apart by its path.
    auto photos = db::get_memory_photos(*db, now);
    if (!photos) return std::unexpected(photos.error());
    auto cards = group_memories(photos->on_this_day, "on_this_day", "年的今天");
    auto week_cards = group_memories(photos->this_week, "this_week", "年的本周");
    cards.insert(cards.end(), std::make_move_iterator(week_cards.begin()), std::make_move_iterator(week_cards.end()));
    return cards;
}

}  // namespace qm::service
