/*
 * Turns query text into a vector, averaging several phrasings when the query is short, and runs
 * the store search with it. `search_text_vectors` asks `query_vector`, which answers from the
 * process-wide cache or embeds, then hands the vector to the store and converts the rows past the
 * offset. Threads share the cache under its own mutex, which is not held during inference. Callers
 * get shared ownership of an immutable vector, so emptying the cache does not disturb a search
 * still using one.
 */
#include "service/search/query_embedding.hpp"

#include <chrono>
#include <cmath>
#include <algorithm>
#include <cstdint>
#include <mutex>
#include <unordered_map>

#include <limits>

#include "core/log/logger.hpp"
#include "core/unicode_text.hpp"
#include "core/vector_math.hpp"
#include "db/photo_library.hpp"
#include "service/search/result_lists.hpp"

namespace qm::service {
namespace {

constexpr std::string_view kLog = "quillmere_lib::service::query_embedding";

// Keyed by the text as given, looked up by a view of it (no key string made for a lookup).
struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
struct QueryCache {
    std::mutex mutex;
    std::unordered_map<std::string, QueryVector, TextHash, std::equal_to<>> map;
};
QueryCache& query_cache() {
    static QueryCache cache;
    return cache;
}

// Decodes the code point starting at s[i]; answers its length (1 for a stray byte).
std::size_t decode_at(std::string_view s, std::size_t i, char32_t& cp) {
    const auto b = static_cast<unsigned char>(s[i]);
    // The lead byte's high bits give the length: 0xE7 is 1110 0111, so three bytes. A continuation
    // byte or an invalid lead counts as one.
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
    // A sequence cut off by the end of the text counts as one byte, which keeps the loop below
    // from reading past it.
    if (i + len > s.size()) len = 1;
    cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    return len;
}

// Trimmed text and its length in code points.
std::pair<std::string_view, std::size_t> trim_and_count(std::string_view s) {
    const std::string_view t = core::trim_unicode_whitespace(s);
    std::size_t count = 0;
    for (std::size_t i = 0; i < t.size(); ++count) {
        char32_t cp = 0;
        i += decode_at(t, i, cp);
    }
    return {t, count};
}

}  // namespace

std::vector<std::string> query_prompts(std::string_view query) {
    const auto [q, chars] = trim_and_count(query);
    std::string t(q);
    // The limit counts code points, not bytes: ten Chinese characters take 30 bytes in UTF-8 and
    // still get all four prompts.
    if (chars > kShortQueryChars) return {t};
    return {t, t + "的照片", t + "的图片", "拍摄" + t};
}

Result<QueryVector> query_vector(const ml::EmbeddingProvider& provider, std::string_view query) {
    {
        auto& c = query_cache();
        // The lock ends with this block, before any embedding. Two threads that miss on the same
        // text may both embed it; the later one replaces the entry, and the earlier caller keeps
        // its own vector.
        std::lock_guard lock(c.mutex);
        if (auto it = c.map.find(query); it != c.map.end()) return it->second;
    }
    const auto prompts = query_prompts(query);
    const auto started = std::chrono::steady_clock::now();
    // A lone prompt's vector is returned as the provider gave it, neither normalised here nor
    // stored in the cache.
    if (prompts.size() == 1) {
        auto one = provider.embed_text(prompts[0]);
        if (!one) return std::unexpected(one.error());
        return std::make_shared<const std::vector<float>>(std::move(*one));
    }

    std::vector<std::vector<float>> vectors;
    if (auto batch = provider.embed_texts(prompts)) {
        vectors = std::move(*batch);
    } else {
        log::warn(kLog, "[Search] embed_texts failed for all {} prompts ({}), retrying sequentially", prompts.size(),
                  batch.error().message);
        // A prompt that fails again is left out, and the mean is taken over those that succeeded.
        for (const auto& p : prompts)
            if (auto one = provider.embed_text(p)) vectors.push_back(std::move(*one));
    }
    if (vectors.empty()) return fail("无法解析搜索关键词 '{}'", query);
    std::vector<float> mean(vectors.front().size(), 0.0f);
    for (const auto& v : vectors) {
        // Vectors of unequal length cannot be averaged, and a longer one would write past the end
        // of `mean`.
        if (v.size() != mean.size()) return fail("无法解析搜索关键词 '{}'", query);
        for (std::size_t i = 0; i < v.size(); ++i) mean[i] += v[i];
    }
    for (float& x : mean) x /= static_cast<float>(vectors.size());
    // A mean of unit vectors is shorter than one: (1, 0) and (0, 1) average to (0.5, 0.5), which
    // this scales to about (0.707, 0.707).
    core::normalise_l2(mean);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    log::info(kLog, "[Search] query embed done: prompts={}, elapsed={}ms", prompts.size(), ms.count());
    auto shared = std::make_shared<const std::vector<float>>(std::move(mean));
    auto& c = query_cache();
    std::lock_guard lock(c.mutex);
    // Checked before the insert, so the map does not grow past the limit: at 512 entries it is
    // emptied and then holds just this one.
    if (c.map.size() >= kQueryCacheLimit) c.map.clear();
    c.map.insert_or_assign(std::string(query), shared);
    return shared;
}

Result<std::vector<float>> embed_query(const ml::EmbeddingProvider& provider, std::string_view query) {
    auto shared = query_vector(provider, query);
    if (!shared) return std::unexpected(shared.error());
    return **shared;
}

double similarity_from_distance(float distance) {
    const double s = 1.0 - 0.5 * static_cast<double>(distance);
    // NaN needs its own test, as the comparison below is false for it and would let it through.
    // Ordinary values: distance 0.4 gives 0.8, and 2 or more gives 0.
    if (std::isnan(s)) return 0.0;
    return s < 0.0 ? 0.0 : s;
}

SearchResult to_search_result(const db::SearchResult& r) {
    return row_to_result(r.path, r.meta, similarity_from_distance(r.distance));
}

Result<std::vector<SearchResult>> search_text_vectors(db::PhotoLibrary& vectors, const ml::EmbeddingProvider& embeddings,
                                                      std::string_view query, std::uint64_t top_k,
                                                      std::uint64_t offset) {
    std::vector<SearchResult> out;
    if (top_k == 0) return out;
    auto v = query_vector(embeddings, query);
    if (!v) return std::unexpected(v.error());
    constexpr std::uint64_t kMost = std::numeric_limits<std::size_t>::max();
    // The inner min keeps the subtraction from wrapping; what it leaves is the room for `top_k`. A
    // `top_k` of 20 at offset 40 asks for 60 rows, and a sum that would not fit asks for `kMost`.
    const std::uint64_t wanted = top_k > kMost - std::min(offset, kMost) ? kMost : top_k + offset;
    auto rows = vectors.search(**v, static_cast<std::size_t>(wanted));
    if (!rows) return std::unexpected(rows.error());
    // The store may hold fewer rows than were asked for: with offset 40, 45 rows leave five
    // results, and 30 rows leave none.
    const std::size_t skip = static_cast<std::size_t>(std::min<std::uint64_t>(offset, rows->size()));
    out.reserve(rows->size() - skip);
    for (std::size_t i = skip; i < rows->size(); ++i) out.push_back(to_search_result((*rows)[i]));
    return out;
}

std::size_t query_cache_size() {
    auto& c = query_cache();
    std::lock_guard lock(c.mutex);
    return c.map.size();
}

void clear_query_cache() {
    auto& c = query_cache();
    std::lock_guard lock(c.mutex);
    c.map.clear();
}

}  // namespace qm::service
