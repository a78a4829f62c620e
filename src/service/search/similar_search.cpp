/*
 * Turns one photo path into a query vector and ranks the library against it. similar_images takes
 * that vector from a snapshot of the vector store or, failing that, runs the file through the
 * embedding provider, then leaves the photo itself out of the rows found. similar_images_page
 * wraps it, filters and trims the list and hands it to the page cache. Errors are returned before
 * anything is published, so a failed search leaves the previously cached list current.
 * deps.vectors and deps.pages must be set, since they are dereferenced directly.
 */
#include "service/search/similar_search.hpp"

#include <cassert>
#include <chrono>
#include <cmath>
#include <filesystem>

#include "core/log/logger.hpp"
#include "db/vec/vec_store.hpp"
#include "media/decode/image_decoder.hpp"
#include "platform/file_io.hpp"
#include "service/search/query_embedding.hpp"

namespace qm::service {
namespace {

constexpr std::string_view kLog = "quillmere_lib::service::search";
constexpr const char* kNoStore = "VecStore 未初始化";

using Clock = std::chrono::steady_clock;

std::string since(Clock::time_point t) { return format_elapsed(Clock::now() - t); }

}  // namespace

// Picks the largest unit in which the value is at least 1, with nanoseconds for whatever is
// shorter than 1 µs. For example, 1,500,000 ns is divided by 1e6, printed as "1.500" and shortened
// to "1.5ms".
std::string format_elapsed(std::chrono::nanoseconds elapsed) {
    const double ns = static_cast<double>(elapsed.count());
    const auto shortest = [](double v, const char* unit) {
        // Three fixed decimals guarantee a point, which stops the zero-stripping loop before it
        // reaches the whole part: 100 goes from "100.000" to "100." and then "100".
        std::string s = fmt::format("{:.3f}", v);
        while (s.back() == '0') s.pop_back();
        if (s.back() == '.') s.pop_back();
        return s + unit;
    };
    if (ns >= 1e9) return shortest(ns / 1e9, "s");
    if (ns >= 1e6) return shortest(ns / 1e6, "ms");
    if (ns >= 1e3) return shortest(ns / 1e3, "µs");
    return shortest(ns, "ns");
}

SimilarSearchDeps shared_similar_deps(const ml::EmbeddingProvider& embeddings) {
    SimilarSearchDeps d;
    d.vectors = &db::PhotoLibrary::shared();
    // Asked on each call instead of once here, so the deps hold no store of their own; a null
    // pointer stands for none.
    d.store = []() -> std::shared_ptr<db::VecStore> {
        auto s = db::current_vec_store();
        return s ? *s : nullptr;
    };
    d.embeddings = &embeddings;
    d.pages = &search_page_cache();
    return d;
}

Result<std::vector<SearchResult>> similar_images(const SimilarSearchDeps& deps, const std::string& image_path,
                                                 std::uint64_t top_k) {
    log::info(kLog, "[Similar] Start similar_images, image_path={}, top_k={}", image_path, top_k);
    const auto ts = Clock::now();
    const auto tl = Clock::now();
    const std::shared_ptr<db::VecStore> store = deps.store ? deps.store() : nullptr;
    if (!store) {
        log::warn(kLog, "[Similar] 点查向量失败: {}（发起后 {}）", kNoStore, since(tl));
        return fail_text(kNoStore);
    }
    std::vector<float> query;
    {
        // The block ends the snapshot's life early. The vector is copied into `query`, so nothing
        // refers to the snapshot afterwards.
        const auto snapshot = store->current_snapshot();
        if (auto stored = snapshot->vector_for_path(image_path)) {
            query.assign(stored->begin(), stored->end());
            log::info(kLog, "[Similar] Vector hit from DB, elapsed={}", since(tl));
        }
    }
    if (query.empty()) {
        log::info(kLog, "[Similar] Vector miss, need CLIP inference, elapsed={}", since(tl));
        const auto tr = Clock::now();
        // A missing file keeps its own answer ("Failed to read image") below.
        std::error_code ec;
        if (deps.file_scope && std::filesystem::exists(image_path, ec))
            if (auto inside = deps.file_scope(image_path); !inside) return std::unexpected(inside.error());
        if (auto guard = media::decode_guard_check(image_path); !guard) return std::unexpected(guard.error());
        auto bytes = platform::read_file(image_path);
        if (!bytes) return fail("Failed to read image: {}", bytes.error().message);
        log::info(kLog, "[Similar] Read image file, elapsed={}", since(tr));
        const auto ti = Clock::now();
        const auto* data = reinterpret_cast<const std::uint8_t*>(bytes->data());
        assert(deps.embeddings != nullptr && "every SimilarSearchDeps names its provider");
        auto embedded = deps.embeddings->embed_image(std::span<const std::uint8_t>(data, bytes->size()));
        if (!embedded) return std::unexpected(embedded.error());
        query = std::move(*embedded);
        log::info(kLog, "[Similar] CLIP inference completed, elapsed={}", since(ti));
    }

    const auto tq = Clock::now();
    // One more row than asked for: the photo itself is usually its own best match.
    const std::size_t want = top_k >= std::numeric_limits<std::size_t>::max() ? top_k : top_k + 1;
    auto rows = deps.vectors->search(query, want);
    if (!rows) return std::unexpected(rows.error());
    log::info(kLog, "[Similar] DB vector search completed, results={}, elapsed={}", rows->size(), since(tq));

    const auto tf = Clock::now();
    std::vector<SearchResult> out;
    for (const auto& row : *rows) {
        // With top_k 20, 21 rows are requested. If the photo is among them, 20 others remain; if
        // it is not, this check drops the 21st.
        if (out.size() >= top_k) break;
        if (row.path == image_path) continue;
        out.push_back(to_search_result(row));
    }
    log::info(kLog, "[Similar] Results formatted, filtered={}, elapsed={}", out.size(), since(tf));
    log::info(kLog, "[Similar] similar_images completed, total_elapsed={}", since(ts));
    return out;
}

Result<SearchPage> similar_images_page(const SimilarSearchDeps& deps, const std::string& image_path,
                                       std::optional<std::uint64_t> top_k, std::optional<std::uint64_t> page_size) {
    const std::uint64_t k = top_k.value_or(kSimilarDefaultTopK);
    log::info(kLog, "[Similar] Similar image search: image_path={}, top_k={}, cap={}", image_path, k,
              kSimilarResultCap);
    const auto t0 = Clock::now();
    auto found = similar_images(deps, image_path, k);
    if (!found) return std::unexpected(found.error());

    std::vector<SearchResult> kept;
    for (auto& r : *found) {
        // NaN compares false with everything, so the threshold test alone would let it through. A
        // similarity of exactly the minimum is kept.
        if (std::isnan(r.similarity) || r.similarity < kSimilarMinSimilarity) continue;
        // Cleared before publishing, so later pages lack these fields just as the first one does.
        r.meta.location.reset();
        r.meta.location_district.reset();
        r.rating.reset();
        r.similarity = std::max(0.0, r.similarity);
        kept.push_back(std::move(r));
    }
    // Counted before the cut, so the reported total can exceed the list: 10,500 matches publish
    // 10,000 results with total_matches 10,500.
    const std::uint64_t matches = kept.size();
    if (kept.size() > kSimilarResultCap) kept.resize(kSimilarResultCap);
    log::info(kLog, "[Similar] Similar image search returned {}/{} results, elapsed={}", kept.size(), matches,
              since(t0));
    return deps.pages->publish(std::move(kept), matches, page_size_or_default(page_size)).first_page;
}

}  // namespace qm::service
