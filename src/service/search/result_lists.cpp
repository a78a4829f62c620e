#include "service/search/result_lists.hpp"

#include <cmath>
#include <cstdint>
#include <optional>

namespace qm::service {
namespace {

std::optional<std::string> present(std::string text) {
    if (text.empty()) return std::nullopt;
    return std::optional<std::string>(std::move(text));
}

std::uint32_t dimension(std::int32_t v) { return static_cast<std::uint32_t>(std::max(0, v)); }

}  // namespace

SearchResult row_to_result(std::string path, db::PhotoMeta meta, double similarity) {
    SearchResult r;
    r.path = std::move(path);
    r.similarity = similarity;
    r.datetime = std::move(meta.datetime);
    r.camera = std::move(meta.camera);
    r.lens = std::move(meta.lens);
    r.gps = std::move(meta.gps);
    r.location = std::move(meta.location);
    r.location_district = present(std::move(meta.location_district));
    r.width = dimension(meta.width);
    r.height = dimension(meta.height);
    r.rating = meta.rating;
    return r;
}

std::vector<SearchResult> rows_to_results(std::vector<db::ListingRow> rows) {
    std::vector<SearchResult> out;
    out.reserve(rows.size());
    for (auto& row : rows) out.push_back(row_to_result(std::move(row.path), std::move(row.meta)));
    return out;
}

std::vector<SearchResult> paths_to_results(std::vector<std::string> paths,
                                           const std::unordered_map<std::string, db::PhotoMeta>& meta) {
    std::vector<SearchResult> out;
    out.reserve(paths.size());
    for (auto& path : paths) {
        SearchResult r;
        if (auto it = meta.find(path); it != meta.end()) {
            const db::PhotoMeta& m = it->second;
            r.datetime = present(m.datetime);
            r.camera = present(m.camera);
            r.lens = present(m.lens);
            r.gps = present(m.gps);
            r.location = present(m.location);
            r.location_district = present(m.location_district);
            r.width = dimension(m.width);
            r.height = dimension(m.height);
            r.rating = m.rating;
        }
        r.path = std::move(path);
        r.similarity = 1.0;
        out.push_back(std::move(r));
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
