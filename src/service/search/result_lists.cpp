#include "service/search/result_lists.hpp"

#include <cmath>
#include <cstdint>
#include <optional>

namespace qm::service {
namespace {

std::optional<std::string> text_of(std::string& text) {
    if (text.empty()) return std::nullopt;
    return std::move(text);
}

std::optional<std::uint32_t> dimension(std::int32_t v, bool drop_non_positive) {
    if (drop_non_positive && v <= 0) return std::nullopt;
    return static_cast<std::uint32_t>(std::max(0, v));
}

}  // namespace

SearchResult listing_result(const db::ListingRowView& row, double similarity) {
    SearchResult r;
    r.path = row.path;
    r.similarity = similarity;
    r.datetime.emplace(row.datetime);
    r.camera.emplace(row.camera);
    r.lens.emplace(row.lens);
    r.gps.emplace(row.gps);
    r.location.emplace(row.location);
    if (!row.location_district.empty()) r.location_district.emplace(row.location_district);
    r.width = static_cast<std::uint32_t>(std::max(0, row.width));
    r.height = static_cast<std::uint32_t>(std::max(0, row.height));
    r.rating = row.rating;
    return r;
}

SearchResult result_from_meta(std::string path, db::PhotoMeta meta, double similarity, MetaPresence presence) {
    if (presence == MetaPresence::listing) return row_to_result(path, meta, similarity);
    const bool drop_non_positive = presence == MetaPresence::composite;
    PhotoMetadata& m = meta.photo;
    SearchResult r;
    r.path = std::move(path);
    r.similarity = similarity;
    r.datetime = text_of(m.datetime);
    r.camera = text_of(m.camera);
    r.lens = text_of(m.lens);
    r.gps = text_of(m.gps);
    r.location = text_of(m.location);
    r.location_district = text_of(m.location_district);
    r.width = dimension(m.width, drop_non_positive);
    r.height = dimension(m.height, drop_non_positive);
    if (!drop_non_positive || meta.rating > 0) r.rating = meta.rating;
    return r;
}

SearchResult row_to_result(const std::string& path, const db::PhotoMeta& meta, double similarity) {
    const PhotoMetadata& m = meta.photo;
    return listing_result({path, m.datetime, m.camera, m.lens, m.gps, m.location, m.location_district, m.width,
                           m.height, meta.rating},
                          similarity);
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
        if (auto it = meta.find(path); it != meta.end()) {
            out.push_back(result_from_meta(std::move(path), it->second, 1.0, MetaPresence::lookup));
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
    auto meta = db::get_photo_meta_by_paths(db, paths);
    if (!meta) return std::unexpected(meta.error());
    return paths_to_results(std::move(paths), *meta);
}

std::vector<SearchResult> filter_by_similarity(std::vector<SearchResult> results) {
    std::erase_if(results, [](const SearchResult& r) { return !(r.similarity >= kMinSimilarity); });
    for (auto& r : results) {
        r.similarity = std::max(r.similarity, 0.0);
        r.location.reset();
        r.location_district.reset();
    }
    return results;
}

}  // namespace qm::service
