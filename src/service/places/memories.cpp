#include "service/places/memories.hpp"

#include <map>
#include <unordered_set>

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
    auto day = db::get_photos_on_this_day_by_year(*db, now);
    if (!day) return std::unexpected(day.error());
    auto cards = group_memories(*day, "on_this_day", "年的今天");
    auto week = db::get_photos_this_week_by_year(*db, now);
    if (!week) return std::unexpected(week.error());
    std::unordered_set<std::string> seen;
    for (const auto& r : *day) seen.insert(r.path);
    std::vector<db::DatedPhoto> rest;
    for (auto& r : *week) {
        if (!seen.contains(r.path)) rest.push_back(std::move(r));
    }
    auto week_cards = group_memories(rest, "this_week", "年的本周");
    cards.insert(cards.end(), std::make_move_iterator(week_cards.begin()), std::make_move_iterator(week_cards.end()));
    return cards;
}

}  // namespace qm::service
