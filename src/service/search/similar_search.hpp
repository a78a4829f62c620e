// similar_search: the photos that look like a given photo, as a paged result list. The photo's
// stored vector is used when the vector store holds a live row for its exact path; otherwise
// the file is read (after the damaged-copy guard) and embedded by the embedding provider. The
// photo itself is left out, results below similarity 0.3 are dropped, at most 10,000 are kept,
// and the whole list is published to the page cache for search_next_page. Blocking (file read,
// inference): run it on a blocking executor, never on the asynchronous runtime's threads.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "db/photo_library.hpp"
#include "ml/provider.hpp"
#include "platform/error.hpp"
#include "records/search_records.hpp"
#include "service/search/search_pages.hpp"

namespace qm::service {

inline constexpr std::uint64_t kSimilarDefaultTopK = 20;
inline constexpr std::uint64_t kSimilarResultCap = 10'000;
inline constexpr double kSimilarMinSimilarity = 0.3;

struct SimilarSearchDeps {
    db::PhotoLibrary* vectors = nullptr;                          // ranks the library
    std::function<std::shared_ptr<db::VecStore>()> store;     // stored vectors; null while not loaded
    const ml::EmbeddingProvider* embeddings = nullptr;       // embeds a photo without a stored vector; set by every caller
    SearchPageCache* pages = nullptr;
    // Must admit an existing file before it is read for its vector (a command's path: the asset
    // scope); unset for a file the search itself wrote (the pasted image).
    std::function<Result<void>(const std::string&)> file_scope;
};
// Over the process-wide vector store and page cache, embedding through `embeddings` (the
// application's: ml::ai_hub()).
SimilarSearchDeps shared_similar_deps(const ml::EmbeddingProvider& embeddings);

// At most top_k results, best first, without the photo itself.
Result<std::vector<SearchResult>> similar_images(const SimilarSearchDeps& deps, const std::string& image_path,
                                                 std::uint64_t top_k);
// top_k defaults to 20; the page size follows the other searches (absent or 0: 100).
Result<SearchPage> similar_images_page(const SimilarSearchDeps& deps, const std::string& image_path,
                                       std::optional<std::uint64_t> top_k, std::optional<std::uint64_t> page_size);

// "1.5ms", "12µs", "2.25s": a duration with its unit and the decimals it needs.
std::string format_elapsed(std::chrono::nanoseconds elapsed);

}  // namespace qm::service
