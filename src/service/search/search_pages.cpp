/*
 * Keeps the one result list that can be paged at the moment and cuts pages from it. Each publish
 * call wraps its list, has store give it a new search id and make it current, then answers a page
 * through shared_page_of. A list is either finished results or a PendingResults whose records are
 * made on demand, and PageResults hides the difference from whoever reads or writes a page. Lists
 * are held by shared pointers, so a page handed out stays valid after its list has been replaced.
 */
#include "service/search/search_pages.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "core/shared_state.hpp"

namespace qm::service {

namespace {

// A half-open range, start included and stop not; the default value is the empty page without a
// successor.
struct PageBounds {
    std::size_t start = 0;
    std::size_t stop = 0;
    bool has_more = false;
};

// Page `page` of a list of `size` in pages of `page_size`; a page beyond the end (also by
// overflow) is empty.
PageBounds page_bounds(std::size_t size, std::uint64_t page, std::uint64_t page_size) {
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    // Checks by division that page * page_size cannot overflow; testing for zero first keeps the
    // division defined.
    if (page_size != 0 && page > kMax / page_size) return {};  // start beyond any list
    const std::uint64_t start = page * page_size;
    if (start >= size) return {};
    // The end saturates in the same way. With 250 results in pages of 100, page 1 is 100 to 200
    // with more to come, page 2 is 200 to 250 and the last, and page 3 starts at 300 and is empty.
    const std::uint64_t end = page_size > kMax - start ? kMax : start + page_size;
    const std::uint64_t stop = std::min<std::uint64_t>(end, size);
    return {static_cast<std::size_t>(start), static_cast<std::size_t>(stop), end < size};
}

SharedPage shared_page_of(const CachedResultList& list, std::uint64_t page) {
    SharedPage out;
    // The page below is only a span into this vector, so the shared pointer must travel with it;
    // the publish functions pass in a temporary that is gone once they return.
    out.list = list.results;
    const std::size_t size = list.pending ? list.pending->size() : list.results ? list.results->size() : 0;
    const PageBounds bounds = page_bounds(size, page, list.page_size);
    if (list.pending)
        out.results = PageResults(list.pending, bounds.start, bounds.stop);
    else if (list.results)
        out.results = PageResults(
            std::span<const SearchResult>(*list.results).subspan(bounds.start, bounds.stop - bounds.start));
    out.hasMore = bounds.has_more;
    out.searchId = list.search_id;
    out.total = size;
    out.totalMatches = list.total_matches;
    // A list cut to 10,000 out of 12,000 matches is capped; one holding all its matches is not.
    out.capped = out.total < out.totalMatches;
    return out;
}

}  // namespace

// Without view_at_ the views already exist and a part of them is written directly. Otherwise views
// are made for this range alone, so writing one page does not touch the rest. Callers must keep
// start <= stop <= size, as page_bounds does.
void PendingResults::write(json::Writer& w, std::size_t start, std::size_t stop) const {
    if (!view_at_) {
        json::Codec<std::span<const SearchResultView>>::write(w, std::span(views_).subspan(start, stop - start));
        return;
    }
    std::vector<SearchResultView> page;
    page.reserve(stop - start);
    for (std::size_t i = start; i < stop; ++i) page.push_back(view_at_(i));
    json::Codec<std::span<const SearchResultView>>::write(w, page);
}

std::vector<SearchResult> PendingResults::made(std::size_t start, std::size_t stop) const {
    std::vector<SearchResult> out;
    out.reserve(stop - start);
    for (std::size_t i = start; i < stop; ++i) out.push_back(result_of(view(i)));
    return out;
}

// Makes the records of the whole list, not of one page, and keeps them. Concurrent first callers
// wait for a single build, and if it throws, the next call tries again. The returned reference
// lives as long as this object.
const SharedResults& PendingResults::results() const {
    std::call_once(made_, [this] { results_ = std::make_shared<const std::vector<SearchResult>>(made(0, size_)); });
    return results_;
}

// For a pending list this builds every record of the list through results(). Use made() or write()
// where one page is enough, as they make just its range.
std::span<const SearchResult> PageResults::items() const {
    if (!pending_) return items_;
    return std::span<const SearchResult>(*pending_->results()).subspan(start_, stop_ - start_);
}

std::vector<SearchResult> PageResults::made() const {
    if (pending_) return pending_->made(start_, stop_);
    return {items_.begin(), items_.end()};
}

void PageResults::write(json::Writer& w) const {
    if (pending_)
        pending_->write(w, start_, stop_);
    else
        json::Codec<std::span<const SearchResult>>::write(w, items_);
}

SearchPage SharedPage::copy() const { return {results.made(), hasMore, searchId, total, totalMatches, capped, incomplete}; }

std::uint64_t page_size_or_default(std::optional<std::uint64_t> page_size) {
    return page_size.value_or(0) == 0 ? kDefaultPageSize : *page_size;
}

PageSlice slice_results_page(std::span<const SearchResult> list, std::uint64_t page, std::uint64_t page_size) {
    const PageBounds bounds = page_bounds(list.size(), page, page_size);
    PageSlice out;
    // The elements are copied, so the slice does not depend on the list it came from.
    out.items.assign(list.begin() + static_cast<std::ptrdiff_t>(bounds.start),
                     list.begin() + static_cast<std::ptrdiff_t>(bounds.stop));
    out.has_more = bounds.has_more;
    return out;
}

CachedResultList SearchPageCache::store(CachedResultList cached) {
    // The id is set before the list becomes visible under the lock, so a reader never meets a list
    // with its id still 0.
    cached.search_id = core::take_search_id();
    std::optional<CachedResultList> previous;
    {
        std::lock_guard lock(mutex_);
        previous = std::exchange(current_, cached);
    }
    return cached;  // the previous list is freed past the lock: a page read never waits on it
}

Published SearchPageCache::publish(std::vector<SearchResult> list, std::uint64_t total_matches,
                                   std::uint64_t page_size, std::uint64_t first_page) {
    auto results = std::make_shared<const std::vector<SearchResult>>(std::move(list));
    CachedResultList cached = store({std::move(results), total_matches, 0, page_size, nullptr});
    // The page is copied out while cached is still whole; the next line moves it away.
    SearchPage page = shared_page_of(cached, first_page).copy();
    return {std::move(page), std::move(cached)};
}

SharedPage SearchPageCache::publish_shared(std::vector<SearchResult> list, std::uint64_t total_matches,
                                           std::uint64_t page_size, std::uint64_t first_page) {
    auto results = std::make_shared<const std::vector<SearchResult>>(std::move(list));
    return shared_page_of(store({std::move(results), total_matches, 0, page_size, nullptr}), first_page);
}

SharedPage SearchPageCache::publish_pending(std::shared_ptr<const PendingResults> list, std::uint64_t total_matches,
                                            std::uint64_t page_size, std::uint64_t first_page) {
    // Nothing is made here: the page carries only the pending list and its range, and records are
    // built when it is read or written.
    return shared_page_of(store({nullptr, total_matches, 0, page_size, std::move(list)}), first_page);
}

void SearchPageCache::restore(const CachedResultList& list) {
    std::lock_guard lock(mutex_);
    // The list keeps its old search id, which makes that id valid again; the id of the list it
    // displaces is from now on reported as expired.
    current_ = list;
}

Result<SearchPage> SearchPageCache::page(std::uint64_t search_id, std::uint64_t page) const {
    CachedResultList list;
    {
        std::lock_guard lock(mutex_);
        if (!current_) return fail_text("No search cache available");
        if (current_->search_id != search_id) return fail_text("Search cache expired (new search issued)");
        // Copies shared pointers, not results, so the lock is short and the list survives a
        // publish that happens while the page is being made. The page size comes from the stored
        // list, which keeps page borders the same across calls.
        list = *current_;
    }
    return shared_page_of(list, page).copy();  // a pending list's page is made past the lock
}

SearchPageCache& search_page_cache() {
    // Made on first use; the language guarantees a single initialisation even when threads race to
    // it.
    static SearchPageCache cache;
    return cache;
}

}  // namespace qm::service
