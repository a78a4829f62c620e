/*
 * Answers a photo search by text, filters or both, and publishes the resulting list for paging.
 * search moves the filters into a rule and picks one route: listing, by_name, text_only or
 * combined. combined reads the candidates, embeds the text, then scores their vectors in
 * path_filter, with post_filter as the way out for large sets and for errors. A route that
 * succeeds ends in publish, which stores the list and returns the wanted page with its totals;
 * errors travel up as Result and are logged once in search.
 */
#include "service/search/composite_search.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "core/log/logger.hpp"
#include "db/photo_listing.hpp"
#include "core/unicode_text.hpp"
#include "service/search/composite_candidates.hpp"
#include "service/search/id_listing.hpp"
#include "service/search/listing_rows.hpp"
#include "service/search/result_lists.hpp"
#include "service/search/search_counters.hpp"
#include "service/albums/smart_album_rules.hpp"

namespace qm::service {
namespace {

constexpr std::string_view kLog = "quillmere_lib::service::composite_search";

// The text as the logs show an optional one: None or Some("...").
std::string semantic_text(const std::optional<std::string>& semantic) {
    if (!semantic) return "None";
    std::string out = "Some(\"";
    for (char c : *semantic) {
        // Quotes and backslashes are escaped so the end of the text stays visible in the log: a"b
        // is written Some("a\"b").
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\")";
}

bool passes(double similarity) { return similarity >= kMinSimilarity; }  // NaN fails

}  // namespace

bool has_search_text(const std::optional<std::string>& semantic) {
    return semantic && !core::trim_unicode_whitespace(*semantic).empty();
}

SearchResult composite_result(const std::string& path, const db::PhotoMeta& meta, double similarity) {
    return result_from_meta(path, meta, similarity, MetaPresence::composite);
}

namespace {

constexpr char kCandidateSelect[] =
    "SELECT path, datetime, camera, lens, gps, location, location_district, width, height, rating FROM photos WHERE ";
// The 7 skips "SELECT ", so the column lists themselves are compared. Rows are read by column
// position (read_candidates takes column 0 as the path), so another order here would put values in
// the wrong fields.
static_assert(std::string_view(kCandidateSelect).substr(7, db::kListingColumns.size()) == db::kListingColumns,
              "the candidates are read as listing rows");

}  // namespace

CandidateStatement candidate_statement(const SmartAlbumRule& rule) {
    RuleSql rule_sql = rule_to_sql(rule);
    CandidateStatement out{db::SqlCondition(kCandidateSelect), std::move(rule_sql.values)};
    // LIMIT's placeholder follows the rule's own, so its value has to be pushed last. A full read
    // of 2,000 rows therefore only says "at least 2,000", which is why combined counts again at
    // that size.
    out.sql.append(rule_sql.condition).append(" LIMIT ?");
    out.values.emplace_back(static_cast<std::int64_t>(kPathFilterCandidateLimit));
    return out;
}

CandidateStatement listing_statement(const SmartAlbumRule& rule) {
    RuleSql rule_sql = rule_to_listing_sql(rule);
    CandidateStatement out{db::SqlCondition(kCandidateSelect), std::move(rule_sql.values)};
    out.sql.append(rule_sql.condition).append(newest_first_order(rule));
    return out;
}

CandidateStatement match_ids_statement(const SmartAlbumRule& rule) {
    RuleSql rule_sql = match_ids_sql(rule);
    return {std::move(rule_sql.condition), std::move(rule_sql.values)};
}

CompositeSearch::CompositeSearch(db::PhotoLibrary& vectors, DbCell db, StoreCell store,
                                 const ml::EmbeddingProvider& embeddings, SearchPageCache& pages, core::Clock& clock)
    : vectors_(vectors),
      db_(std::move(db)),
      store_(std::move(store)),
      embeddings_(embeddings),
      pages_(pages),
      clock_(clock) {}

Result<SharedPage> CompositeSearch::search(CompositeRequest request) {
    const std::uint64_t offset = request.offset.value_or(0);
    const std::uint64_t page_size = page_size_or_default(request.page_size);
    const bool text = has_search_text(request.query.semantic);
    // Returns before pages_ is touched, so a blank request leaves the list now being paged in
    // place.
    if (!text && request.query.filters.empty()) return SharedPage{};

    const auto start = clock_.now();
    const SmartAlbumRule rule{std::move(request.query.filters), true};  // the request's own: no copy
    // request.query.filters has been moved from by now: the dispatch and both log lines must go
    // through this reference into rule.
    const auto& filters = rule.conditions;
    // The order of the tests matters. Without a text the name fallback is never asked, and with
    // one it is asked before the two routes that need the embedding provider. by_name gets a null
    // rule when there are no filters, which also changes how it reads the offset.
    Result<SharedPage> page = !text                    ? listing(rule, offset, page_size)
                              : name_fallback_.applies() ? by_name(*request.query.semantic,
                                                                   filters.empty() ? nullptr : &rule, request.top_k,
                                                                   offset, page_size)
                              : filters.empty() ? text_only(*request.query.semantic, request.top_k, offset, page_size)
                                                : combined(*request.query.semantic, rule, request.top_k, offset,
                                                           page_size);
    const auto now = clock_.now();
    // A clock that went back between the two readings gives 0 instead of a negative duration.
    const auto elapsed = duration_text(now > start ? now - start : core::Clock::duration(0));
    if (!page) {
        log::error(kLog, "[CompositeSearch] 查询失败 semantic={}, filters={}, elapsed={}: {}",
                   semantic_text(request.query.semantic), filters.size(), elapsed, page.error().message);
        return page;
    }
    log::info(kLog, "[CompositeSearch] semantic={}, filters={}, results={}, elapsed={}",
              semantic_text(request.query.semantic), filters.size(), page->results.size(), elapsed);
    return page;
}

namespace {

// Sets both totals to the route's own count, which can exceed the list's length: listing counts
// every matching id even when a row did not read and the list came back empty.
SharedPage counted(SharedPage reply, std::uint64_t count) {
    reply.total = count;
    reply.totalMatches = count;
    reply.capped = false;
    return reply;
}

}  // namespace

SharedPage CompositeSearch::publish(std::vector<SearchResult> list, std::uint64_t count, std::uint64_t page_index,
                                    std::uint64_t page_size) {
    // The cache takes page_size before page_index, while publish takes them the other way round.
    // Both are plain integers, so a swap would compile.
    return counted(pages_.publish_shared(std::move(list), count, page_size, page_index), count);
}

SharedPage CompositeSearch::publish(std::shared_ptr<const PendingResults> list, std::uint64_t count,
                                    std::uint64_t page_index, std::uint64_t page_size) {
    return counted(pages_.publish_pending(std::move(list), count, page_size, page_index), count);
}

Result<SharedPage> CompositeSearch::listing(const SmartAlbumRule& rule, std::uint64_t offset,
                                            std::uint64_t page_size) {
    db::LibraryDatabase* db = db_ ? db_() : nullptr;
    if (db == nullptr) return fail_text("数据库未初始化");
    // The matches' ids alone, in order: a listing of most of a large library reads the metadata
    // of the pages that are asked for, not of every match.
    auto ids = query_smart_album_ids(*db, rule);
    if (!ids) return std::unexpected(ids.error());
    const std::uint64_t count = ids->size();
    // The offset is rounded down to a whole page: 250 with pages of 100 shows page 2, the entries
    // from 200 on. Filter matches have no score, so each carries the similarity 1.0. The list
    // keeps db for reading later pages, so the library must outlive it.
    auto listed = id_listing({db, std::move(*ids), page_size, 1.0, MetaPresence::composite}, offset / page_size);
    if (!listed) return std::unexpected(listed.error());
    // A row whose metadata does not read leaves the list empty; the matches are still counted.
    if (!listed->unread_error.empty()) log::warn(kLog, "[CompositeSearch] 批量元数据查询失败: {}", listed->unread_error);
    return publish(std::move(listed->list), count, offset / page_size, page_size);
}

Result<SharedPage> CompositeSearch::by_name(const std::string& text, const SmartAlbumRule* rule, std::uint64_t top_k,
                                            std::uint64_t offset, std::uint64_t page_size) {
    db::LibraryDatabase* db = name_fallback_.db();
    const std::uint64_t fetch = text_fetch_size(top_k);
    constexpr std::uint64_t kMost = std::numeric_limits<std::size_t>::max();
    // Without a rule the offset counts ranks: with a fetch of 50 and an offset of 100, 150 paths
    // are asked for and the first 100 dropped. The test below subtracts (kMost - fetch) because
    // fetch + skip could wrap for a huge offset; such a request reads everything instead.
    const std::uint64_t skip = rule == nullptr ? offset : 0;
    // With filters the cut comes after them, so every match is read.
    const std::uint64_t wanted = rule != nullptr || skip > kMost - fetch ? kMost : fetch + skip;
    auto paths = paths_matching_name(db, text, static_cast<std::size_t>(wanted), true);
    if (!paths) return std::unexpected(paths.error());
    // The minimum keeps the end iterator inside the list: an offset past the last match leaves it
    // empty.
    paths->erase(paths->begin(),
                 paths->begin() + static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(skip, paths->size())));
    if (rule != nullptr) {
        // Any order will do, since these paths serve only as a set to test against; the results
        // keep the order of the name matches.
        auto candidates = query_smart_album_paths(db, *rule, PathOrder::any);
        if (!candidates) return std::unexpected(candidates.error());
        const std::unordered_set<std::string> allowed(candidates->begin(), candidates->end());
        std::erase_if(*paths, [&](const std::string& p) { return !allowed.contains(p); });
    }
    if (paths->size() > fetch) paths->resize(static_cast<std::size_t>(fetch));
    log::info(kLog, "[CompositeSearch] CLIP 模型未加载，按文件名与识别文字匹配: {} 条", paths->size());
    std::vector<SearchResult> list;
    auto meta = db::get_photo_meta_by_paths(*db, *paths);
    if (!meta) return std::unexpected(meta.error());
    list.reserve(paths->size());
    // Walks the paths and not the map, which has no order. A path without metadata is dropped, so
    // the count is taken from the finished list.
    for (auto& path : *paths)
        if (auto it = meta->find(path); it != meta->end()) list.push_back(composite_result(path, it->second, 1.0));
    const std::uint64_t count = list.size();
    // Without a rule the offset was already spent on skipped ranks, so the list starts at page 0;
    // using it again would skip twice. With a rule nothing was skipped and the offset picks the
    // page.
    return publish(std::move(list), count, rule != nullptr ? offset / page_size : 0, page_size);
}

Result<SharedPage> CompositeSearch::text_only(const std::string& text, std::uint64_t top_k, std::uint64_t offset,
                                              std::uint64_t page_size) {
    // The offset goes into the ranking itself, so the list begins at rank offset + 1 and is
    // published at page 0.
    auto hits = search_text_vectors(vectors_, embeddings_, text, text_fetch_size(top_k), offset);
    if (!hits) return std::unexpected(hits.error());
    std::vector<SearchResult> kept = std::move(*hits);
    // The cut follows the fetch, so fewer hits than were fetched may remain. The count covers only
    // those kept from this fetch, not all matches in the library.
    std::erase_if(kept, [](const SearchResult& r) { return !passes(r.similarity); });
    const std::uint64_t count = kept.size();
    return publish(std::move(kept), count, 0, page_size);
}

Result<SharedPage> CompositeSearch::combined(const std::string& text, const SmartAlbumRule& rule,
                                             std::uint64_t top_k, std::uint64_t offset, std::uint64_t page_size) {
    db::LibraryDatabase* db = db_ ? db_() : nullptr;
    if (db == nullptr) return fail_text("DB 未初始化");
    // The candidates are read first, as many as the path filter takes: fewer than that is their
    // exact number, and only a larger set is counted. They are read in no order, so the read
    // stops at that many however the rule finds them: the hits do not depend on the candidates'
    // order, ties going to the lower vector row.
    auto candidates = read_candidates(*db, candidate_statement(rule));
    if (!candidates) return std::unexpected(candidates.error());
    Result<std::uint64_t> count = candidates->size();
    if (*count >= kPathFilterCandidateLimit) count = count_smart_album_matches(*db, rule);
    if (!count) return std::unexpected(count.error());
    // By example: 1,999 matches take the path filter, 2,000 and 50,000 the post filter, and 50,001
    // are refused.
    const char* strategy = *count < kPathFilterCandidateLimit    ? "path-filter"
                           : *count <= kCompositeCandidateLimit ? "post-filter"
                                                                : "拒绝";
    log::info(kLog, "[CompositeSearch] 候选集大小: {}, 策略: {}", *count, strategy);
    if (*count > kCompositeCandidateLimit) return fail("匹配条件过于宽泛（{} 张），请增加更多筛选条件", *count);

    auto query = query_vector(embeddings_, text);
    if (!query) return std::unexpected(query.error());

    if (*count < kPathFilterCandidateLimit) {
        // The candidates are given away here, so the fallback below cannot use them and starts
        // again from the rule.
        auto scored = path_filter(**query, std::move(*candidates), top_k);
        if (scored) {
            // Taken before the call: arguments are evaluated in no fixed order, so a size read
            // beside the std::move could come from an emptied pointer.
            const std::uint64_t n = (*scored)->size();
            return publish(std::move(*scored), n, offset / page_size, page_size);
        }
        log::warn(kLog, "[CompositeSearch] path-filter 检索失败: {} —— 降级为 top_k + post-filter",
                  scored.error().message);
    }
    auto kept = post_filter(**query, rule, top_k);
    if (!kept) return std::unexpected(kept.error());
    const std::uint64_t n = kept->size();
    return publish(std::move(*kept), n, offset / page_size, page_size);
}

// Works in three steps: score the candidates' rows in one snapshot, settle which candidate each
// hit belongs to, then build the views. Metadata is fetched from the database in between, in one
// lookup, for just the hits whose row did not read.
Result<std::shared_ptr<const PendingResults>> CompositeSearch::path_filter(std::span<const float> query,
                                                                           ListingRows read,
                                                                           std::uint64_t top_k) {
    auto store = store_ ? store_() : nullptr;
    if (!store) return fail_text("VecStore 未初始化");
    // An error rather than an empty list, so that combined turns to post_filter.
    if (query.size() != db::kEmbeddingDim) return fail("查询向量维度 {} 与存储 {} 不匹配", query.size(), db::kEmbeddingDim);
    // What the hits view: the candidates' rows, and the results made for hits whose rows did not read.
    struct Viewed {
        ListingRows rows;
        std::vector<SearchResult> unread;
    };
    // The views refer into this object, so it is on the heap before the first one is made and goes
    // to the PendingResults with them. Moving the pointer later leaves the object where it is, and
    // candidates stays valid.
    auto kept = std::make_shared<Viewed>(Viewed{std::move(read), {}});
    const ListingRows& candidates = kept->rows;
    std::vector<SearchResultView> out;
    if (top_k == 0 || candidates.size() == 0)
        return std::make_shared<const PendingResults>(std::move(out), std::move(kept));
    // The index, the live rows and the scores all come from this one snapshot; row numbers taken
    // from two could mean different photos.
    const auto snapshot = store->current_snapshot();
    const db::PathIndex& index = snapshot->path_index();
    // An empty index yields no rows, so the smallest table of 16 slots will do. 1,000 candidates
    // get 2,048, the first doubling that reaches twice their number.
    RowOwners owners(index.empty() ? 0 : candidates.size());
    const std::vector<std::uint64_t> rows = candidate_rows(candidates, *snapshot, owners);
    const auto hits = snapshot->top_k_among_rows(
        query, rows, static_cast<std::size_t>(std::min<std::uint64_t>(top_k, rows.size())));
    // The hits as the library reports them (PhotoLibrary::hits_to_results): only the row the path
    // index names for its path speaks for the path, and the distance is 1 - score.
    struct Hit {
        const std::string* path;
        float distance;
        std::optional<std::size_t> candidate;  // absent: no candidate of that path
    };
    std::vector<Hit> found;
    found.reserve(hits.size());
    std::vector<std::string> unread;
    for (const db::SearchHit& hit : hits) {
        // Checked before the row is used to look up a path.
        if (hit.row >= snapshot->rows()) continue;
        const std::string* path = snapshot->path_of_row(hit.row);
        if (path == nullptr) continue;
        std::optional<std::size_t> candidate;
        const std::size_t* owner_of_row = owners.find(hit.row);
        if (owner_of_row != nullptr && candidates.path(*owner_of_row) == *path) {
            candidate = *owner_of_row;  // the index names this row for this path: it found it so
        } else {
            // find returns an optional, so a path the index does not know compares unequal too and
            // is skipped. Only a row the index names for its own path goes on to the linear
            // search, which may find no candidate.
            if (index.find(*path) != hit.row) continue;
            candidate = last_candidate_of(candidates, *path);
        }
        if (!candidate || !candidates.rows[*candidate].read) unread.push_back(*path);
        // Stored as a distance because similarity_from_distance expects one: a score of 0.6
        // becomes 0.4, and the similarity 1 - 0.4/2 = 0.8.
        found.push_back({path, 1.0f - hit.score, candidate});
    }
    std::unordered_map<std::string, db::PhotoMeta> looked_up;
    if (!unread.empty()) {
        // The library is needed only on this branch; when every hit's row was read, the search
        // finishes without asking for it.
        db::LibraryDatabase* db = db_ ? db_() : nullptr;
        if (db == nullptr) return fail_text("DB 未初始化");
        auto meta = db::get_photo_meta_by_paths(*db, unread);
        if (!meta) return std::unexpected(meta.error());
        looked_up = std::move(*meta);
    }
    const db::PhotoMeta gone;  // the photo row is gone: empty texts and zeros
    out.reserve(found.size());
    kept->unread.reserve(unread.size());  // one a hit without its row: never moved once viewed
    // Both branches append in the order the snapshot gave the hits, so results looked up in the
    // database keep their rank among the others.
    for (const Hit& hit : found) {
        const double similarity = similarity_from_distance(hit.distance);
        if (!passes(similarity)) continue;
        if (hit.candidate && candidates.rows[*hit.candidate].read) {
            append_view(out, candidates.view(*hit.candidate), similarity, MetaPresence::composite);
            continue;
        }
        const auto it = looked_up.find(*hit.path);
        out.push_back(view_of(kept->unread.emplace_back(
            composite_result(*hit.path, it == looked_up.end() ? gone : it->second, similarity))));
    }
    return std::make_shared<const PendingResults>(std::move(out), std::move(kept));
}

// Ranks the whole library first and tests membership afterwards, so it can return fewer than top_k
// although more candidates exist: if 12 of the best 100 match the rule, at most 12 remain.
Result<std::vector<SearchResult>> CompositeSearch::post_filter(std::span<const float> query,
                                                               const SmartAlbumRule& rule, std::uint64_t top_k) {
    // top_k is clamped because size_t may be narrower than 64 bits.
    auto hits = vectors_.search(
        query, static_cast<std::size_t>(std::min<std::uint64_t>(top_k, std::numeric_limits<std::size_t>::max())));
    if (!hits) return std::unexpected(hits.error());
    auto paths = query_smart_album_paths(db_ ? db_() : nullptr, rule, PathOrder::any);
    if (!paths) return std::unexpected(paths.error());
    const std::unordered_set<std::string> candidates(paths->begin(), paths->end());
    std::vector<SearchResult> out;
    for (auto& hit : *hits) {
        const double similarity = similarity_from_distance(hit.distance);
        // The metadata comes with the hit, so no lookup by path is needed here.
        if (candidates.contains(hit.path) && passes(similarity))
            out.push_back(composite_result(hit.path, hit.meta, similarity));
    }
    return out;
}

}  // namespace qm::service
