// composite_search: filters (smart-album conditions, all required) with or without a search
// text. Filters alone list every match newest first; a text alone ranks the library like
// search (without its caches and its cut); both together let the number of candidates choose:
// under 2,000 only the candidates' vectors are scored, up to 50,000 the library's best topK are
// kept when they are candidates, beyond that the request is refused before any inference.
// While no CLIP model is loaded a text matches by file name or recognised text (name_search),
// together with the filters when there are any; nothing is refused then, as nothing is inferred.
// Every answer but the empty one publishes its list for paging. No state of its own; safe to
// call from several threads (the last to publish owns the page cache).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "core/clock.hpp"
#include "db/sql/library_database.hpp"
#include "db/vec/vec_store.hpp"
#include "db/photo_library.hpp"
#include "db/photo_listing.hpp"
#include "db/sql/sql_condition.hpp"
#include "platform/error.hpp"
#include "records/query_args.hpp"
#include "records/search_records.hpp"
#include "service/albums/smart_album_rules.hpp"
#include "service/search/listing_rows.hpp"
#include "service/search/name_search.hpp"
#include "service/search/search.hpp"
#include "service/search/search_pages.hpp"

namespace qm::service {

inline constexpr std::uint64_t kPathFilterCandidateLimit = 2'000;
inline constexpr std::uint64_t kCompositeCandidateLimit = 50'000;

struct CompositeRequest {
    CompositeQuery query;
    std::uint64_t top_k = 0;
    std::optional<std::uint64_t> offset;
    std::optional<std::uint64_t> page_size;  // absent or 0: 100
};

// A present text: not empty once Unicode white space is trimmed from both ends.
bool has_search_text(const std::optional<std::string>& semantic);

// A photo's metadata as a filtered result: empty texts and numbers of 0 or less absent.
SearchResult composite_result(const std::string& path, const db::PhotoMeta& meta, double similarity);

// The statements the filters' matches are read with, both of the listing columns
// (db::kListingColumns, in their order), the rule's values bound in order:
// - candidate_statement: a text search's candidates, at most kPathFilterCandidateLimit photos
//   matching the rule in no particular order (the limit binds last);
// - listing_statement: every match, newest first as newest_first_order reads them.
// match_ids_statement selects the photo ids (photos.id) of listing_statement's rows in its order
// (match_ids_sql: a rule of colour conditions alone reads them off the colour index); a listing of
// the filters alone reads those ids (query_smart_album_ids) and then the metadata of a page by id.
struct CandidateStatement {
    db::SqlCondition sql;
    std::vector<core::SqlValue> values;
};
CandidateStatement candidate_statement(const SmartAlbumRule& rule);
CandidateStatement listing_statement(const SmartAlbumRule& rule);
CandidateStatement match_ids_statement(const SmartAlbumRule& rule);

class CompositeSearch {
public:
    using DbCell = std::function<db::LibraryDatabase*()>;
    using StoreCell = std::function<std::shared_ptr<db::VecStore>()>;

    CompositeSearch(db::PhotoLibrary& vectors, DbCell db, StoreCell store, const ml::EmbeddingProvider& embeddings,
                    SearchPageCache& pages, core::Clock& clock);

    // Set once, before the first search.
    void set_name_fallback(NameFallback fallback) { name_fallback_ = std::move(fallback); }

    // The first page is read in place from the published list.
    Result<SharedPage> search(CompositeRequest request);

private:
    Result<SharedPage> listing(const SmartAlbumRule& rule, std::uint64_t offset, std::uint64_t page_size);
    Result<SharedPage> text_only(const std::string& text, std::uint64_t top_k, std::uint64_t offset,
                                 std::uint64_t page_size);
    Result<SharedPage> combined(const std::string& text, const SmartAlbumRule& rule, std::uint64_t top_k,
                                std::uint64_t offset, std::uint64_t page_size);
    // Scores the candidates' own vectors; an error means "fall back to the post filter". The hits
    // view the candidates' rows as read, which the list keeps (pending: results are made only
    // when a page is read back), and results of the database's only where a row did not read.
    Result<std::shared_ptr<const PendingResults>> path_filter(std::span<const float> query, ListingRows candidates,
                                                              std::uint64_t top_k);
    Result<std::vector<SearchResult>> post_filter(std::span<const float> query, const SmartAlbumRule& rule,
                                                  std::uint64_t top_k);
    // The offset as its semantic twin reads it: ranks skipped without filters, the page to show with them.
    Result<SharedPage> by_name(const std::string& text, const SmartAlbumRule* rule, std::uint64_t top_k,
                               std::uint64_t offset, std::uint64_t page_size);
    SharedPage publish(std::vector<SearchResult> list, std::uint64_t count, std::uint64_t page_index,
                       std::uint64_t page_size);
    SharedPage publish(std::shared_ptr<const PendingResults> list, std::uint64_t count, std::uint64_t page_index,
                       std::uint64_t page_size);

    db::PhotoLibrary& vectors_;
    DbCell db_;
    StoreCell store_;
    const ml::EmbeddingProvider& embeddings_;
    SearchPageCache& pages_;
    core::Clock& clock_;
    NameFallback name_fallback_;
};

}  // namespace qm::service
