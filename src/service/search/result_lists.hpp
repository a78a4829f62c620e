// result_lists: the ways listings and searches turn photo data into SearchResult records, the
// similarity threshold of semantic hits, and the expiry of remembered replies. Only
// results_for_paths touches the database (one metadata lookup); the rest work on lists the
// caller owns.
#pragma once

#include <algorithm>
#include <chrono>
#include <string>
#include <unordered_map>
#include <vector>

#include "db/photo_listing.hpp"
#include "db/photo_types.hpp"
#include "db/sql/library_database.hpp"
#include "platform/error.hpp"
#include "records/search_records.hpp"

namespace qm::service {

inline constexpr double kMinSimilarity = 0.2;

// Which of a photo's empty or zero values a result form leaves out (absent, written null). The
// answers differ here by command, and the UI reads each as it has always been written.
enum class MetaPresence {
    listing,    // texts as stored, location_district absent when empty; width, height, rating present
    lookup,     // empty texts absent; width, height (negative as 0) and rating present
    composite,  // empty texts absent, and width, height and rating of 0 or less
};
// The one way a photo's metadata becomes a result: a row in place (result_from_view) or owned
// (result_from_meta, the same).
SearchResult result_from_view(const db::ListingRowView& row, double similarity, MetaPresence presence);
SearchResult result_from_meta(const std::string& path, const db::PhotoMeta& meta, double similarity,
                              MetaPresence presence);
// result_from_view left in place: the row's texts viewed, not copied (written the same).
SearchResultView result_view(const db::ListingRowView& row, double similarity, MetaPresence presence);
// result_from_view built at the end of `out` where it stays: no temporary to move and drop.
void append_result(std::vector<SearchResult>& out, const db::ListingRowView& row, double similarity,
                   MetaPresence presence);
void append_view(std::vector<SearchResultView>& out, const db::ListingRowView& row, double similarity,
                 MetaPresence presence);

// A listing row as a result (MetaPresence::listing), similarity 1.0.
SearchResult row_to_result(const std::string& path, const db::PhotoMeta& meta, double similarity = 1.0);
std::vector<SearchResult> rows_to_results(const std::vector<db::ListingRow>& rows);
// One result per path in order (repeats repeated), MetaPresence::lookup; a path without
// metadata has only path and similarity 1.0.
std::vector<SearchResult> paths_to_results(std::vector<std::string> paths,
                                           const std::unordered_map<std::string, db::PhotoMeta>& meta);
// An empty list queries nothing.
Result<std::vector<SearchResult>> results_for_paths(db::LibraryDatabase& db, std::vector<std::string> paths);
// Keeps, in order, results whose similarity is at least 0.2 (NaN is dropped), clears their
// location and location_district, and raises a negative similarity to 0.
std::vector<SearchResult> filter_by_similarity(std::vector<SearchResult> results);

// Drops the entries (any type with a `stored` steady instant) aged 30,000 ms or more; an entry
// stored "after" now counts as age 0. Called with the list's lock held.
template <class Entry, class TimePoint>
void prune_recent_searches(std::vector<Entry>& entries, TimePoint now,
                           std::chrono::milliseconds lifetime = std::chrono::milliseconds(30'000)) {
    std::erase_if(entries, [&](const Entry& e) {
        const auto age = now > e.stored ? std::chrono::duration_cast<std::chrono::milliseconds>(now - e.stored)
                                        : std::chrono::milliseconds(0);
        return age >= lifetime;
    });
}

}  // namespace qm::service
