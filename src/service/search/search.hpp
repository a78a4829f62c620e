// search: semantic text search. A keyword becomes a query vector (query_vector through the
// given embedding provider), the vector store ranks the library, hits become results with similarity
// max(0, 1 - 0.5 * distance), those below 0.2 are dropped, at most 10,000 are kept, and the
// list is published for paging. An identical request within 30 s answers from the recent
// replies (putting its list back so its search id pages again); identical requests running
// at once share one run. While no CLIP model is loaded the keyword is matched against the
// photos' file names instead (name_search), and such answers are not kept among the recent
// replies, so that the first search after the model came up ranks by meaning.
// Thread-safe; callers block while their run (or the shared one) works.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/clock.hpp"
#include "db/photo_library.hpp"
#include "platform/error.hpp"
#include "records/search_records.hpp"
#include "service/search/name_search.hpp"
#include "service/search/query_embedding.hpp"
#include "service/search/result_lists.hpp"
#include "service/search/search_pages.hpp"

namespace qm::service {

inline constexpr std::uint64_t kSearchResultCap = 10'000;
inline constexpr std::chrono::milliseconds kRecentSearchLifetime{30'000};
inline constexpr std::size_t kRecentSearchCount = 8;

struct SearchRequest {
    std::string keyword;
    std::uint64_t top_k = 0;
    std::optional<std::uint64_t> offset;
    std::optional<std::uint64_t> page_size;
};

// The identity of a request: the keyword byte for byte, topK, offset and page size with defaults applied.
struct SearchKey {
    std::string keyword;
    std::uint64_t top_k = 0;
    std::uint64_t offset = 0;
    std::uint64_t page_size = kDefaultPageSize;
    bool operator==(const SearchKey&) const = default;
};

struct SearchKeyHash {
    std::size_t operator()(const SearchKey& k) const;
};

// min(topK, 10,000): the offset skips ranks, it never widens the count.
std::uint64_t text_fetch_size(std::uint64_t top_k);

class SemanticSearch {
public:
    SemanticSearch(db::PhotoLibrary& vectors, const ml::EmbeddingProvider& embeddings, SearchPageCache& pages,
                   core::Clock& clock);

    // Stamps user activity through `on_request` when set (the process-wide instance does).
    void set_on_request(std::function<void()> on_request) { on_request_ = std::move(on_request); }
    // Set once, before the first search.
    void set_name_fallback(NameFallback fallback) { name_fallback_ = std::move(fallback); }

    Result<SearchPage> search(const SearchRequest& request);

private:
    struct InFlight;
    struct Recent {
        SearchKey key;
        core::Clock::time_point stored;
        SearchPage reply;
        CachedResultList list;
    };
    struct RunResult {
        Result<SearchPage> reply;
        std::optional<CachedResultList> list;
    };

    std::optional<SearchPage> recent_hit(const SearchKey& key);
    void remember(const SearchKey& key, const SearchPage& reply, const CachedResultList& list);
    RunResult run(const SearchKey& key);
    RunResult run_by_name(const SearchKey& key);

    db::PhotoLibrary& vectors_;
    const ml::EmbeddingProvider& embeddings_;
    SearchPageCache& pages_;
    core::Clock& clock_;
    std::function<void()> on_request_;
    NameFallback name_fallback_;

    std::mutex recent_mutex_;
    std::vector<Recent> recent_;  // oldest first
    std::mutex in_flight_mutex_;
    std::unordered_map<SearchKey, std::shared_ptr<InFlight>, SearchKeyHash> in_flight_;
};

}  // namespace qm::service
