/*
 * Maps photo rows to result records, with one template deciding which fields are present. The
 * builders around it differ in where the result lives: returned, appended in place, or left as
 * views of the row's texts. Owned metadata is first put into a row view and so follows the same
 * rules. The list functions build on these, and the similarity filter works on results already
 * made.
 */
#include "service/search/result_lists.hpp"

#include <cmath>
#include <cstdint>
#include <optional>

namespace qm::service {
namespace {

template <class Text>
void set_text(std::optional<Text>& to, std::string_view text) {
    if (!text.empty()) to.emplace(text);
}

std::optional<std::uint32_t> dimension(std::int32_t v, bool drop_non_positive) {
    if (drop_non_positive && v <= 0) return std::nullopt;
    // Clamped before the cast, since a negative value would turn into a huge unsigned one: -5
    // becomes 0. With `drop_non_positive` it is absent instead.
    return static_cast<std::uint32_t>(std::max(0, v));
}

// The one set of presence rules, for an owned result and for one in place. `r` is freshly built:
// its texts are constructed, never assigned (an assignment takes the slow road of replace).
template <class R>
void fill_fresh_result(R& r, const db::ListingRowView& row, double similarity, MetaPresence presence) {
    // The record's own path type decides here whether the bytes are copied or just viewed.
    r.path = decltype(r.path)(row.path);
    r.similarity = similarity;
    if (presence == MetaPresence::listing) {
        // `emplace` sets the field even for empty text, so it is present and empty; the district
        // alone goes through `set_text` and is absent when empty.
        r.meta.datetime.emplace(row.datetime);
        r.meta.camera.emplace(row.camera);
        r.meta.lens.emplace(row.lens);
        r.meta.gps.emplace(row.gps);
        r.meta.location.emplace(row.location);
        set_text(r.meta.location_district, row.location_district);
        r.meta.width = dimension(row.width, false);
        r.meta.height = dimension(row.height, false);
        r.rating = row.rating;
        return;
    }
    // From here `lookup` and `composite` differ in the numbers alone: width 0 and rating 0 are
    // kept as 0 by the first and left absent by the second.
    const bool drop_non_positive = presence == MetaPresence::composite;
    set_text(r.meta.datetime, row.datetime);
    set_text(r.meta.camera, row.camera);
    set_text(r.meta.lens, row.lens);
    set_text(r.meta.gps, row.gps);
    set_text(r.meta.location, row.location);
    set_text(r.meta.location_district, row.location_district);
    r.meta.width = dimension(row.width, drop_non_positive);
    r.meta.height = dimension(row.height, drop_non_positive);
    if (!drop_non_positive || row.rating > 0) r.rating = row.rating;
}

}  // namespace

SearchResult result_from_view(const db::ListingRowView& row, double similarity, MetaPresence presence) {
    SearchResult r;
    fill_fresh_result(r, row, similarity, presence);
    return r;
}

SearchResultView result_view(const db::ListingRowView& row, double similarity, MetaPresence presence) {
    SearchResultView r;
    fill_fresh_result(r, row, similarity, presence);
    return r;
}

void append_result(std::vector<SearchResult>& out, const db::ListingRowView& row, double similarity,
                   MetaPresence presence) {
    fill_fresh_result(out.emplace_back(), row, similarity, presence);
}

// The appended results point into the row's texts, so the buffer behind `row` must outlive `out`
// and stay unchanged while they are used.
void append_view(std::vector<SearchResultView>& out, const db::ListingRowView& row, double similarity,
                 MetaPresence presence) {
    fill_fresh_result(out.emplace_back(), row, similarity, presence);
}

SearchResult result_from_meta(const std::string& path, const db::PhotoMeta& meta, double similarity,
                              MetaPresence presence) {
    return result_from_view(db::listing_view(path, meta), similarity, presence);
}

SearchResult row_to_result(const std::string& path, const db::PhotoMeta& meta, double similarity) {
    return result_from_meta(path, meta, similarity, MetaPresence::listing);
}

std::vector<SearchResult> rows_to_results(const std::vector<db::ListingRow>& rows) {
    std::vector<SearchResult> out;
    out.reserve(rows.size());
    for (const auto& row : rows) out.push_back(row_to_result(row.path, row.meta));
    return out;
}

std::vector<SearchResult> paths_to_results(std::vector<std::string> paths,
                                           const std::unordered_map<std::string, db::PhotoMeta>& meta) {
    std::vector<SearchResult> out;
    out.reserve(paths.size());
    for (auto& path : paths) {
        // The lookup needs the path intact, so it is moved from only in the branch without
        // metadata; the other branch copies it into the result.
        if (auto it = meta.find(path); it != meta.end()) {
            out.push_back(result_from_meta(path, it->second, 1.0, MetaPresence::lookup));
        } else {
            SearchResult r;
            r.path = std::move(path);
            r.similarity = 1.0;
            out.push_back(std::move(r));
        }
    }
    return out;
}

Result<std::vector<SearchResult>> results_for_paths(db::LibraryDatabase& db, std::vector<std::string> paths) {
    if (paths.empty()) return std::vector<SearchResult>();
    // The query reads `paths` first; they are handed over below once it has succeeded.
    auto meta = db::get_photo_meta_by_paths(db, paths);
    if (!meta) return std::unexpected(meta.error());
    return paths_to_results(std::move(paths), *meta);
}

std::vector<SearchResult> filter_by_similarity(std::vector<SearchResult> results) {
    // Written as a negated >= because every comparison with NaN is false: NaN is erased here,
    // where a plain < would keep it. Exactly 0.2 stays.
    std::erase_if(results, [](const SearchResult& r) { return !(r.similarity >= kMinSimilarity); });
    for (auto& r : results) {
        r.similarity = std::max(r.similarity, 0.0);
        r.meta.location.reset();
        r.meta.location_district.reset();
    }
    return results;
}

}  // namespace qm::service
