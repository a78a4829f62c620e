#include "records/search_records.hpp"

#include <fmt/format.h>

namespace qm {

namespace {

std::optional<std::string_view> text_view(const std::optional<std::string>& t) {
    if (!t) return std::nullopt;
    return std::string_view(*t);
}
std::optional<std::string> owned_text(const std::optional<std::string_view>& t) {
    if (!t) return std::nullopt;
    return std::string(*t);
}

}  // namespace

SearchResultView view_of(const SearchResult& r) {
    return {r.path,
            r.similarity,
            text_view(r.datetime),
            text_view(r.camera),
            text_view(r.lens),
            text_view(r.gps),
            text_view(r.location),
            text_view(r.location_district),
            r.width,
            r.height,
            r.rating};
}

SearchResult result_of(const SearchResultView& v) {
    return {std::string(v.path),
            v.similarity,
            owned_text(v.datetime),
            owned_text(v.camera),
            owned_text(v.lens),
            owned_text(v.gps),
            owned_text(v.location),
            owned_text(v.location_district),
            v.width,
            v.height,
            v.rating};
}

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
