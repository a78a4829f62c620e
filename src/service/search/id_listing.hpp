// id_listing: a long listing kept as its matches' photo ids in order. The ids and their count come
// from one statement that reads an index, not the rows; the listing columns of a page are read by
// id when that page is first asked for and kept for the list's life, so a listing of most of a
// large library reads the metadata of the pages a user looks at. A photo gone since the ids were
// read drops out of its page. Safe from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db/sql/library_database.hpp"
#include "platform/error.hpp"
#include "service/search/listing_rows.hpp"
#include "service/search/result_lists.hpp"
#include "service/search/search_pages.hpp"

namespace qm::service {

// What an id listing is made of; `db` outlives the list (the process-wide database does).
struct IdListingSource {
    db::LibraryDatabase* db = nullptr;
    std::vector<std::int64_t> ids;  // in the listing's order
    std::uint64_t page_size = kDefaultPageSize;
    double similarity = 1.0;
    MetaPresence presence = MetaPresence::listing;
    // The listing rows of the first id_listing_block(page_size) ids (all of them when fewer), in
    // order, when the caller read them with the ids: the first page is then answered from them.
    // Of any other size they are not used, and that page is read by id as the others are.
    std::optional<ListingRows> first_rows;
    // Entries that have no photo row (their id in `ids` is not read), by their place in `ids`,
    // ascending: each answers its path and the similarity alone. With one among the first rows'
    // ids, `first_rows` is not used.
    std::vector<std::pair<std::size_t, std::string>> unlisted;
};
// The ids whose rows one page read reads at most (from the page size: a page a read, up to 500).
std::size_t id_listing_block(std::uint64_t page_size);

// The list, its page `first_page` read now: a failure to read that page fails the call. A row of
// that page whose listing columns do not read (its path does) empties the list, and says why in
// `unread_error`: the caller fails or answers the empty list, as it did when it read every row.
// Later pages that meet such a row answer without it (logged).
struct IdListing {
    std::shared_ptr<const PendingResults> list;
    std::string unread_error;  // not empty: a row of the first page did not read, the list is empty
};
Result<IdListing> id_listing(IdListingSource source, std::uint64_t first_page);

}  // namespace qm::service
