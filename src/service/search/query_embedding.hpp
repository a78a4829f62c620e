// query_embedding: the search box's text as a query vector, and one text search over the
// vector store. A query of at most 10 characters (after trimming) is expanded to four prompts
// whose vectors are averaged and normalised; such short queries are cached process-wide (at
// most 512, emptied whole when full), keyed by the text exactly as given. A longer query is
// embedded alone and never cached. Both calls block their thread for the inference: call them
// from a blocking executor, not from the asynchronous runtime's threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "db/photo_library.hpp"
#include "ml/provider.hpp"
#include "platform/error.hpp"
#include "records/search_records.hpp"

namespace qm::service {

inline constexpr std::size_t kQueryCacheLimit = 512;
inline constexpr std::size_t kShortQueryChars = 10;

// The prompts a query is embedded from (trimmed; four for a short query, else one).
std::vector<std::string> query_prompts(std::string_view query);

// The query vector through the provider (the application's: ml::ai_hub()); the provider's
// error for a long query, "无法解析搜索关键词 '…'" when no prompt of a short one embeds.
// query_vector hands out the cache's own vector, shared and never changed, where embed_query
// copies it: a search that only reads its query spares the copy of its 512 values.
using QueryVector = std::shared_ptr<const std::vector<float>>;
Result<QueryVector> query_vector(const ml::EmbeddingProvider& embeddings, std::string_view query);
Result<std::vector<float>> embed_query(const ml::EmbeddingProvider& embeddings, std::string_view query);

// The ranks offset+1 .. offset+top_k of the library for the query, best first, each converted by
// to_search_result; the query vector is embed_query's. The store is asked for top_k + offset
// rows, saturating, so no request from outside can wrap the count round; top_k 0 embeds and
// asks nothing. The embedding's and the store's errors come back unchanged.
Result<std::vector<SearchResult>> search_text_vectors(db::PhotoLibrary& vectors, const ml::EmbeddingProvider& embeddings,
                                                      std::string_view query, std::uint64_t top_k,
                                                      std::uint64_t offset);
// similarity = max(0, 1 - d/2) from the store's distance d (1 - dot product); NaN gives 0.
double similarity_from_distance(float distance);
// A vector-store hit as the reported record (row_to_result with the hit's similarity): width,
// height and rating always present, an empty district absent.
SearchResult to_search_result(const db::SearchResult& hit);

std::size_t query_cache_size();
void clear_query_cache();

}  // namespace qm::service
