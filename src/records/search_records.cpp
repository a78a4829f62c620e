/*
 * Converts a search hit between its owning form and its borrowing view, and turns photos grouped
 * by year into memory cards. Both conversions go through with_texts, which rebuilds the metadata
 * with whichever text converter it is given, so an absent text stays absent either way.
 */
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

// The same metadata in another form of its texts.
template <class To, class From, class Text>
To with_texts(const From& m, Text text) {
    // Filled by position: the six texts share one type, so a swapped pair would still compile and
    // land under the wrong keys.
    return {text(m.datetime), text(m.camera),   text(m.lens), text(m.gps), text(m.location),
            text(m.location_district), m.width, m.height};
}

}  // namespace

SearchResultView view_of(const SearchResult& r) {
    return {r.path, r.similarity, with_texts<ResultMetadataView>(r.meta, text_view), r.rating};
}

SearchResult result_of(const SearchResultView& v) {
    return {std::string(v.path), v.similarity, with_texts<ResultMetadata>(v.meta, owned_text), v.rating};
}

void assemble_memory_cards(std::string_view kind, std::string_view title_suffix,
                           const std::vector<MemoryYearGroup>& groups, std::vector<Memory>& out) {
    for (const auto& group : groups) {
        Memory card;
        card.id = fmt::format("{}_{}", kind, group.year);
        card.title = fmt::format("{}{}", group.year, title_suffix);
        card.paths = group.paths;
        // Counts the card's own copy, so paths must be set first; three photos give "3 张照片".
        card.subtitle = fmt::format("{} 张照片", card.paths.size());
        card.memoryType = std::string(kind);
        card.coverPath = card.paths.empty() ? std::string() : card.paths.front();
        out.push_back(std::move(card));
    }
}

}  // namespace qm
