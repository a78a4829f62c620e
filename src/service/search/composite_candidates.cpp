/*
 * Reads the photos a rule matches and finds which of them have a vector to score. read_candidates
 * fills the rows while it holds the library's connection. candidate_rows then looks each path up
 * in one snapshot and notes the candidate's index in owners, so owners fits only those rows and
 * that snapshot.
 */
#include "service/search/composite_candidates.hpp"

#include "db/photo_listing.hpp"
#include "db/sql/sql_query.hpp"

namespace qm::service {

Result<ListingRows> read_candidates(db::LibraryDatabase& db, const CandidateStatement& statement) {
    auto conn = db.lock_connection();
    if (!conn) return std::unexpected(conn.error());
    auto stmt = db::prepare_read_query(*conn, statement.sql, statement.values);
    if (!stmt) return std::unexpected(stmt.error());
    ListingRows out;
    // Filters narrow enough to score among are mostly some tens of photos: room for as many rows
    // of ordinary texts spares the regrowths of the first reads.
    out.reserve(64, 64 * 160);
    auto walked = core::for_each_row(*stmt, [&](const core::Statement& s) -> Result<void> {
        auto row = db::read_listing_view(s);
        if (row) {
            out.add(*row);
            return {};
        }
        // A row that does not decode is kept by its path alone, so its photo can still be scored
        // and its metadata looked up later.
        auto path = s.column_text_view(0);
        if (!path) return std::unexpected(path.error());
        out.add(row, *path);
        return {};
    });
    if (!walked) return std::unexpected(walked.error());
    return out;
}

std::vector<std::uint64_t> candidate_rows(const ListingRows& candidates, const db::VecSnapshot& snapshot,
                                          RowOwners& owners) {
    std::vector<std::uint64_t> rows;
    const db::PathIndex& index = snapshot.path_index();
    if (index.empty()) return rows;
    rows.reserve(candidates.size());
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        const auto row = index.find(candidates.path(i));
        // A path without a live vector is left out, so rows may be shorter than candidates.
        if (!row || !snapshot.is_live(*row)) continue;
        rows.push_back(*row);
        owners.set(*row, i);
    }
    return rows;
}

std::optional<std::size_t> last_candidate_of(const ListingRows& candidates, const std::string& path) {
    std::optional<std::size_t> found;
    // Runs to the end so the later of two equal paths wins, as in RowOwners::set.
    for (std::size_t i = 0; i < candidates.size(); ++i)
        if (candidates.path(i) == path) found = i;
    return found;
}

}  // namespace qm::service
