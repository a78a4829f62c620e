// query_embedding: the search box's text as a query vector, and one text search over the
// vector store. A query of at most 10 characters (after trimming) is expanded to four prompts
// whose vectors are averaged and normalised; such short queries are cached process-wide (at
// most 512, emptied whole when full), keyed by the text exactly as given. A longer query is
// embedded alone and never cached. Both calls block their thread for the inference: call them
// from a blocking executor, not from the asynchronous runtime's threads.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "db/vector_db.hpp"
#include "ml/provider.hpp"
#include "platform/error.hpp"
#include "records/search_records.hpp"

namespace qm::service {

inline constexpr std::size_t kQueryCacheLimit = 512;
inline constexpr std::size_t kShortQueryChars = 10;

// The prompts a query is embedded from (trimmed; four for a short query, else one).
std::vector<std::string> query_prompts(std::string_view query);

// Through the process-wide embedding provider ("AI 引擎未初始化，无法执行搜索" before it exists).
Result<std::vector<float>> embed_query(std::string_view query);
// The same through the given provider (null: not yet created).
Result<std::vector<float>> embed_query_with(const ml::EmbeddingProvider* provider, std::string_view query);

// The ranks offset+1 .. offset+top_k of the library for the query, best first.
Result<std::vector<SearchResult>> search_text_vectors(std::string_view query, std::size_t top_k, std::size_t offset);
// similarity = max(0, 1 - d/2) from the store's distance d (1 - dot product); NaN gives 0.
double similarity_from_distance(float distance);
// A vector-store hit as the reported record: width, height and rating always present, an empty
// district absent.
SearchResult to_search_result(const db::SearchResult& hit);

std::size_t query_cache_size();
void clear_query_cache();

}  // namespace qm::service
