// search_pages: the paging of long result lists. A listing publishes its whole kept list into
// the one process-wide page cache (taking a fresh search id) and answers its first page;
// further pages of that list, and of no older one, are served from the cache by id.
// Lists are shared read-only, so a remembered reply can put its list back under its own id.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "platform/error.hpp"
#include "records/search_records.hpp"

namespace qm::service {

inline constexpr std::uint64_t kDefaultPageSize = 100;

// Absent and 0 both mean the default page size (a zero page would never advance).
std::uint64_t page_size_or_default(std::optional<std::uint64_t> page_size);

struct PageSlice {
    std::vector<SearchResult> items;
    bool has_more = false;
};

// Page `page` of `list` in pages of `page_size`; a page beyond the end (also by overflow) is empty.
PageSlice slice_results_page(std::span<const SearchResult> list, std::uint64_t page, std::uint64_t page_size);

using SharedResults = std::shared_ptr<const std::vector<SearchResult>>;

// A list published before its results are made: its entries as views of what the publisher read,
// which `owner` keeps alive. Most lists are read through the page answered at publication alone,
// which is written from the views; results are made only for what is read back as results.
// The views are given whole, or made on demand (`view_at(i)` for i < size), so a long listing
// keeps only its rows.
class PendingResults {
public:
    using ViewAt = std::function<SearchResultView(std::size_t)>;
    PendingResults(std::vector<SearchResultView> views, std::shared_ptr<const void> owner)
        : size_(views.size()), views_(std::move(views)), owner_(std::move(owner)) {}
    PendingResults(std::size_t size, ViewAt view_at, std::shared_ptr<const void> owner)
        : size_(size), view_at_(std::move(view_at)), owner_(std::move(owner)) {}
    PendingResults(const PendingResults&) = delete;
    PendingResults& operator=(const PendingResults&) = delete;

    std::size_t size() const { return size_; }
    SearchResultView view(std::size_t i) const { return view_at_ ? view_at_(i) : views_[i]; }
    void write(json::Writer& w, std::size_t start, std::size_t stop) const;  // entries [start, stop)
    std::vector<SearchResult> made(std::size_t start, std::size_t stop) const;
    const SharedResults& results() const;  // the whole list, made on the first call; safe from any thread

private:
    std::size_t size_ = 0;
    std::vector<SearchResultView> views_;
    ViewAt view_at_;
    std::shared_ptr<const void> owner_;
    mutable std::once_flag made_;
    mutable SharedResults results_;
};

// The results of one page: a part of a published list, or of a pending one (written from its
// views, made into results only when something reads them as results).
class PageResults {
public:
    PageResults() = default;
    explicit PageResults(std::span<const SearchResult> items) : items_(items) {}
    PageResults(std::shared_ptr<const PendingResults> pending, std::size_t start, std::size_t stop)
        : pending_(std::move(pending)), start_(start), stop_(stop) {}

    std::span<const SearchResult> items() const;  // makes a pending list's results, all of them
    std::vector<SearchResult> made() const;       // this page's results alone
    operator std::span<const SearchResult>() const { return items(); }  // NOLINT: a page is its items
    std::size_t size() const { return pending_ ? stop_ - start_ : items_.size(); }
    bool empty() const { return size() == 0; }
    auto begin() const { return items().begin(); }
    auto end() const { return items().end(); }
    const SearchResult& front() const { return items().front(); }
    const SearchResult& back() const { return items().back(); }
    const SearchResult& operator[](std::size_t i) const { return items()[i]; }

    void write(json::Writer& w) const;  // as the span of its items writes

private:
    std::span<const SearchResult> items_;
    std::shared_ptr<const PendingResults> pending_;
    std::size_t start_ = 0, stop_ = 0;
};

struct CachedResultList {
    SharedResults results;  // absent while the list is pending
    std::uint64_t total_matches = 0;
    std::uint64_t search_id = 0;
    std::uint64_t page_size = kDefaultPageSize;
    std::shared_ptr<const PendingResults> pending;
};

struct Published {
    SearchPage first_page;
    CachedResultList list;
};

// A page of a published list read in place: `results` views the shared list, which the page keeps
// alive. Written exactly as the SearchPage it stands for (copy() makes that one).
struct SharedPage {
    SharedResults list;
    PageResults results;  // rank order
    bool hasMore = false;
    std::uint64_t searchId = 0;
    std::uint64_t total = 0;
    std::uint64_t totalMatches = 0;
    bool capped = false;
    bool incomplete = false;
    SearchPage copy() const;
};

class SearchPageCache {
public:
    // Takes a new search id, stores the list under it (dropping the previous one) and builds the
    // page `first_page` (page 0 unless a listing starts further in).
    Published publish(std::vector<SearchResult> list, std::uint64_t total_matches, std::uint64_t page_size,
                      std::uint64_t first_page = 0);
    // The same, with the first page left in the list (a listing writes its answer from there).
    SharedPage publish_shared(std::vector<SearchResult> list, std::uint64_t total_matches, std::uint64_t page_size,
                              std::uint64_t first_page = 0);
    // The same for a list whose results are not made yet.
    SharedPage publish_pending(std::shared_ptr<const PendingResults> list, std::uint64_t total_matches,
                               std::uint64_t page_size, std::uint64_t first_page = 0);
    // Makes a list published earlier the current one again, under its own id.
    void restore(const CachedResultList& list);
    // "No search cache available" before any publication, "Search cache expired (new search
    // issued)" for any id but the current one.
    Result<SearchPage> page(std::uint64_t search_id, std::uint64_t page) const;

private:
    CachedResultList store(CachedResultList list);

    mutable std::mutex mutex_;
    std::optional<CachedResultList> current_;
};

// SEARCH_PAGE_CACHE
SearchPageCache& search_page_cache();

}  // namespace qm::service

template <>
struct qm::json::Codec<qm::service::PageResults> {
    static void write(Writer& w, const qm::service::PageResults& v) { v.write(w); }
    static Value to_value(const qm::service::PageResults& v) {
        return Codec<std::span<const SearchResult>>::to_value(v.items());
    }
};

namespace qm::service {

#define QM_FIELD(name) json::field(#name, &SharedPage::name)
inline const auto& json_schema(json::Tag<SharedPage>) {
    static const auto s = json::record("SearchPage", QM_FIELD(results), QM_FIELD(hasMore), QM_FIELD(searchId),
                                       QM_FIELD(total), QM_FIELD(totalMatches), QM_FIELD(capped),
                                       QM_FIELD(incomplete));
    return s;
}
#undef QM_FIELD

}  // namespace qm::service
