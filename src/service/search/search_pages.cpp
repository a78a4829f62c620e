#include "service/search/search_pages.hpp"

#include <algorithm>
#include <limits>

#include "core/shared_state.hpp"

namespace qm::service {

namespace {

SearchPage page_of(const CachedResultList& list, PageSlice slice) {
    SearchPage out;
    out.results = std::move(slice.items);
    out.hasMore = slice.has_more;
    out.searchId = list.search_id;
    out.total = list.results ? list.results->size() : 0;
    out.totalMatches = list.total_matches;
    out.capped = out.total < out.totalMatches;
    return out;
}

}  // namespace

std::uint64_t page_size_or_default(std::optional<std::uint64_t> page_size) {
    return page_size.value_or(0) == 0 ? kDefaultPageSize : *page_size;
}

PageSlice slice_results_page(std::span<const SearchResult> list, std::uint64_t page, std::uint64_t page_size) {
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    PageSlice out;
    if (page_size != 0 && page > kMax / page_size) return out;  // start beyond any list
    const std::uint64_t start = page * page_size;
    if (start >= list.size()) return out;
    const std::uint64_t end = page_size > kMax - start ? kMax : start + page_size;
    const std::uint64_t stop = std::min<std::uint64_t>(end, list.size());
    out.items.assign(list.begin() + static_cast<std::ptrdiff_t>(start), list.begin() + static_cast<std::ptrdiff_t>(stop));
    out.has_more = end < list.size();
    return out;
}

Published SearchPageCache::publish(std::vector<SearchResult> list, std::uint64_t total_matches,
                                   std::uint64_t page_size, std::uint64_t first_page) {
    CachedResultList cached{std::make_shared<const std::vector<SearchResult>>(std::move(list)), total_matches,
                            core::take_search_id(), page_size};
    Published out{page_of(cached, slice_results_page(*cached.results, first_page, page_size)), cached};
    {
        std::lock_guard lock(mutex_);
        current_ = std::move(cached);
    }
    return out;
}

void SearchPageCache::restore(const CachedResultList& list) {
    std::lock_guard lock(mutex_);
    current_ = list;
}

Result<SearchPage> SearchPageCache::page(std::uint64_t search_id, std::uint64_t page) const {
    std::lock_guard lock(mutex_);
    if (!current_) return fail_text("No search cache available");
    if (current_->search_id != search_id) return fail_text("Search cache expired (new search issued)");
    return page_of(*current_, slice_results_page(*current_->results, page, current_->page_size));
}

SearchPageCache& search_page_cache() {
    static SearchPageCache cache;
    return cache;
}

}  // namespace qm::service
