#include "records/search_records.hpp"

#include <fmt/format.h>

namespace qm {

void assemble_memory_cards(std::string_view kind, std::string_view title_suffix,
                           const std::vector<MemoryYearGroup>& groups, std::vector<Memory>& out) {
    for (const auto& group : groups) {
        Memory card;
        card.id = fmt::format("{}_{}", kind, group.year);
        card.title = fmt::format("{}{}", group.year, title_suffix);
        card.paths = group.paths;
        card.subtitle = fmt::format("{} 张照片", card.paths.size());
        card.memoryType = std::string(kind);
        card.coverPath = card.paths.empty() ? std::string() : card.paths.front();
        out.push_back(std::move(card));
    }
}

}  // namespace qm
