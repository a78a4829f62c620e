/*
 * Answers a text search in up to three stages. A recent reply is reused if its key matches;
 * otherwise one caller per key becomes the leader and runs the search while callers with an equal
 * key wait on its InFlight record; the leader's reply goes to them all and, for a search by
 * meaning, into the recent list. A run ranks by vectors or, while the name fallback applies, by
 * file name, and both publish their list to the page cache. The in-flight map, the recent list and
 * each record have their own mutex, and none of the three is taken while another is held.
 */
#include "service/search/search.hpp"

#include <algorithm>
#include <condition_variable>
#include <limits>

#include "core/log/logger.hpp"

namespace qm::service {

namespace {

constexpr std::string_view kLog = "quillmere_lib::service::search";

}  // namespace

// One running search: its result slot and the waiters sleeping on it.
struct SemanticSearch::InFlight {
    std::mutex mutex;
    std::condition_variable filled;
    // Written once and then left as it is; waiters copy it out under the mutex, so each one finds
    // the result still there.
    std::optional<Result<SearchPage>> slot;

    void fill(Result<SearchPage> result) {
        {
            std::lock_guard lock(mutex);
            // The first result wins. This lets Guard call fill on every exit: after a normal run
            // its cancelled error finds the slot taken and changes nothing.
            if (!slot) slot = std::move(result);
        }
        filled.notify_all();
    }
};

std::size_t SearchKeyHash::operator()(const SearchKey& k) const {
    std::size_t h = std::hash<std::string>{}(k.keyword);
    // Multiplying before each xor makes the position of a value count, so top_k 10 with offset 20
    // mixes differently from top_k 20 with offset 10. A collision costs only time, since
    // SearchKey's == decides equality.
    for (std::uint64_t v : {k.top_k, k.offset, k.page_size}) h = h * 1'000'003u ^ std::hash<std::uint64_t>{}(v);
    return h;
}

std::uint64_t text_fetch_size(std::uint64_t top_k) { return std::min(top_k, kSearchResultCap); }

SemanticSearch::SemanticSearch(db::PhotoLibrary& vectors, const ml::EmbeddingProvider& embeddings,
                               SearchPageCache& pages, core::Clock& clock)
    : vectors_(vectors), embeddings_(embeddings), pages_(pages), clock_(clock) {}

Result<SearchPage> SemanticSearch::search(const SearchRequest& request) {
    // Runs ahead of the cache lookup, so requests answered from a recent reply or a shared run are
    // stamped too.
    if (on_request_) on_request_();
    // Defaults go in before the key is compared: a missing offset equals 0, and a missing or zero
    // page size equals the default, so such requests share one run and one recent reply.
    const SearchKey key{request.keyword, request.top_k, request.offset.value_or(0),
                        page_size_or_default(request.page_size)};
    // While vectors are made again for a new model, photos not yet done cannot match.
    const auto told = [this](Result<SearchPage> reply) {
        if (reply) reply->incomplete = vectors_.remaking_vectors();
        return reply;
    };
    // The incomplete flag is set on the way out and not stored with the reply, so a reused answer
    // tells the state of the vectors now.
    if (auto hit = recent_hit(key)) return told(std::move(*hit));

    for (;;) {
        std::shared_ptr<InFlight> record;
        bool leader = false;
        {
            std::lock_guard lock(in_flight_mutex_);
            // Looking up and inserting under one lock gives each key a single leader: whoever
            // finds the slot empty creates the record, later callers get the same one.
            auto& slot = in_flight_[key];
            if (!slot) {
                slot = std::make_shared<InFlight>();
                leader = true;
            }
            record = slot;
        }
        if (leader) {
            // Whatever way the run ends, waiters are told, and the key is free again.
            struct Guard {
                SemanticSearch& self;
                const SearchKey& key;
                std::shared_ptr<InFlight> record;
                ~Guard() {
                    // Filled only when the run ended without a result (it threw): waiters run it again.
                    record->fill(fail_text(ErrorCode::cancelled, "search run abandoned"));
                    std::lock_guard lock(self.in_flight_mutex_);
                    // A waiter woken by the fill above may already have erased this record and a
                    // new leader put its own under the same key. Comparing the pointer keeps the
                    // guard from erasing that newer record.
                    if (auto it = self.in_flight_.find(key); it != self.in_flight_.end() && it->second == record)
                        self.in_flight_.erase(it);
                }
            } guard{*this, key, record};
            RunResult result = run(key);
            // Waiters are released before the reply is remembered, and the key is freed only when
            // guard is destroyed. A caller arriving in between joins the filled record and returns
            // without sleeping. Failed runs are shared with the waiters but not remembered.
            record->fill(result.reply);
            if (result.reply && result.list) remember(key, *result.reply, *result.list);
            return told(std::move(result.reply));
        }
        std::unique_lock lock(record->mutex);
        record->filled.wait(lock, [&] { return record->slot.has_value(); });
        // Any outcome except the cancelled error is final and is copied for this caller. On
        // cancelled the loop starts over, and one of the waiters becomes the next leader.
        if (*record->slot || record->slot->error().code != ErrorCode::cancelled) return told(*record->slot);
        lock.unlock();
        {
            std::lock_guard map_lock(in_flight_mutex_);
            // The leader's guard may not have reached its own erase yet. Without this one the
            // waiter could find the same cancelled record again and spin on it.
            if (auto it = in_flight_.find(key); it != in_flight_.end() && it->second == record) in_flight_.erase(it);
        }
    }
}

// A hit does not renew the stored time: an entry stored at 0 s and reused at 20 s still ages from
// 0 s. Reply and list are copied under the lock, and the page cache is called after it is
// released.
std::optional<SearchPage> SemanticSearch::recent_hit(const SearchKey& key) {
    std::optional<CachedResultList> list;
    std::optional<SearchPage> reply;
    {
        std::lock_guard lock(recent_mutex_);
        prune_recent_searches(recent_, clock_.now(), kRecentSearchLifetime);
        const auto it = std::find_if(recent_.begin(), recent_.end(), [&](const Recent& r) { return r.key == key; });
        if (it == recent_.end()) return std::nullopt;
        reply = it->reply;
        list = it->list;
    }
    log::info(kLog, "[Search] keyword='{}', 命中近期结果缓存，直接复用", key.keyword);
    // Another listing may have been published since; the repeated id must page this list.
    pages_.restore(*list);
    return reply;
}

void SemanticSearch::remember(const SearchKey& key, const SearchPage& reply, const CachedResultList& list) {
    std::lock_guard lock(recent_mutex_);
    const auto now = clock_.now();
    prune_recent_searches(recent_, now, kRecentSearchLifetime);
    // Appending keeps the vector oldest first, so trimming from the front drops the oldest entry
    // once a ninth is added.
    recent_.push_back(Recent{key, now, reply, list});
    while (recent_.size() > kRecentSearchCount) recent_.erase(recent_.begin());
}

SemanticSearch::RunResult SemanticSearch::run(const SearchKey& key) {
    if (name_fallback_.applies()) return run_by_name(key);
    log::info(kLog, "[Search] keyword='{}', top_k={}, offset={}", key.keyword, key.top_k, key.offset);
    const auto start = clock_.now();
    const std::uint64_t fetch = text_fetch_size(key.top_k);
    log::info(kLog, "[Search] 结果上限={}, top_k={}, offset={}, fetch={}", kSearchResultCap, key.top_k, key.offset,
              fetch);

    auto hits = search_text_vectors(vectors_, embeddings_, key.keyword, fetch, key.offset);
    if (!hits) {
        log::error(kLog, "[Search] 语义向量检索失败 keyword='{}': {}", key.keyword, hits.error().message);
        return RunResult{std::unexpected(hits.error()), std::nullopt};
    }
    std::vector<SearchResult> kept = filter_by_similarity(std::move(*hits));
    // Counted after the similarity filter but before the cut to the cap, and only among the hits
    // fetched: with top_k 50 and 12 hits above the threshold it is 12. If the cut shortens the
    // list, this larger number makes the page report itself as capped.
    const std::uint64_t matches = kept.size();
    const auto now = clock_.now();
    // If the clock was set back during the run, the log shows 0 ms instead of a negative time.
    const auto elapsed = now > start ? std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count() : 0;
    if (kept.size() > kSearchResultCap) kept.resize(kSearchResultCap);
    log::info(kLog, "[Search] 保留 {} 条 (匹配 {}, 阈值 {}, 上限 {}), 耗时 {} ms", kept.size(), matches, kMinSimilarity,
              kSearchResultCap, elapsed);
    auto published = pages_.publish(std::move(kept), matches, key.page_size);
    return RunResult{std::move(published.first_page), std::move(published.list)};
}

SemanticSearch::RunResult SemanticSearch::run_by_name(const SearchKey& key) {
    const auto start = clock_.now();
    const std::uint64_t fetch = text_fetch_size(key.top_k);
    constexpr std::uint64_t kMost = std::numeric_limits<std::size_t>::max();
    // The offset is cut off here and not by the query, so the skipped ranks must be fetched as
    // well: top_k 20 with offset 30 asks for 50 paths, drops 30 and keeps up to 20. The comparison
    // makes a huge offset saturate instead of wrapping to a small number.
    const std::uint64_t wanted = key.offset > kMost - fetch ? kMost : fetch + key.offset;
    auto paths = paths_matching_name(name_fallback_.db(), key.keyword, static_cast<std::size_t>(wanted), false);
    if (!paths) {
        log::error(kLog, "[Search] 文件名匹配失败 keyword='{}': {}", key.keyword, paths.error().message);
        return RunResult{std::unexpected(paths.error()), std::nullopt};
    }
    // The offset skips ranks as it does for a semantic search.
    const std::size_t skip = static_cast<std::size_t>(std::min<std::uint64_t>(key.offset, paths->size()));
    paths->erase(paths->begin(), paths->begin() + static_cast<std::ptrdiff_t>(skip));
    if (paths->size() > fetch) paths->resize(static_cast<std::size_t>(fetch));
    auto results = results_for_paths(*name_fallback_.db(), std::move(*paths));
    if (!results) return RunResult{std::unexpected(results.error()), std::nullopt};
    const std::uint64_t matches = results->size();
    const auto now = clock_.now();
    const auto elapsed = now > start ? std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count() : 0;
    log::info(kLog, "[Search] CLIP 模型未加载，按文件名匹配 keyword='{}': {} 条, 耗时 {} ms", key.keyword, matches,
              elapsed);
    auto published = pages_.publish(std::move(*results), matches, key.page_size);
    // The missing list is what makes search skip remember. The list was still published, so its id
    // can be paged until another one replaces it.
    return RunResult{std::move(published.first_page), std::nullopt};
}

}  // namespace qm::service
