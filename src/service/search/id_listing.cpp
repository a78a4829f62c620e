/*
 * Turns a list of photo ids into result pages, reading the metadata in blocks when a page first
 * needs them. id_listing loads the first page at once, so a failed read is reported before the
 * list is handed out; later pages reach Listing::views through the callback given to
 * PendingResults. Blocks that were read stay in memory, guarded by one mutex. The library must
 * outlive the list, which keeps a pointer to it.
 */
#include "service/search/id_listing.hpp"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/log/logger.hpp"
#include "service/search/listing_rows.hpp"

namespace qm::service {
namespace {

constexpr std::string_view kLog = "quillmere_lib::service::search";
// The ids read by one lookup at most: a page of the default size is one block, one statement.
constexpr std::size_t kMostBlock = 500;

class Listing {
public:
    // The number of blocks is rounded up: 1,001 ids in blocks of 500 make 3. Rows supplied by the
    // caller become block 0 only if they cover it exactly and no unlisted entry falls in it;
    // otherwise they are dropped and ensure reads the block.
    explicit Listing(IdListingSource source)
        : source_(std::move(source)),
          block_(id_listing_block(source_.page_size)),
          blocks_((source_.ids.size() + block_ - 1) / block_) {
        std::optional<ListingRows> first = std::exchange(source_.first_rows, std::nullopt);
        if (!first || blocks_.empty() || first->size() != std::min(block_, source_.ids.size())) return;
        if (!source_.unlisted.empty() && source_.unlisted.front().first < block_) return;
        auto block = std::make_unique<Block>();
        block->slot.resize(first->size());
        // The supplied rows are taken to be in the order of the ids, so entry k is row k.
        for (std::size_t k = 0; k < block->slot.size(); ++k) block->slot[k] = static_cast<std::int32_t>(k);
        block->unread_error = first->unread_error;
        block->rows = std::move(*first);
        blocks_[0] = std::move(block);
    }

    std::size_t size() const { return source_.ids.size(); }

    // Reads the blocks of [start, stop) not read yet; the text is why a row of theirs did not read.
    Result<std::string> load(std::size_t start, std::size_t stop) const {
        std::lock_guard lock(mutex_);
        std::string unread;
        // Visits each block the range touches: 400 to 1,100 in blocks of 500 gives blocks 0, 1 and
        // 2.
        for (std::size_t b = start / block_; b * block_ < stop; ++b) {
            if (auto read = ensure(b); !read) return std::unexpected(read.error());
            if (unread.empty()) unread = blocks_[b]->unread_error;
        }
        return unread;
    }

    std::vector<SearchResultView> views(std::size_t start, std::size_t stop) const {
        std::vector<SearchResultView> out;
        out.reserve(stop - start);
        std::lock_guard lock(mutex_);
        for (std::size_t b = start / block_; b * block_ < stop; ++b) {
            if (auto read = ensure(b); !read) {
                log::warn(kLog, "[Listing] 元数据查询失败: {}", read.error().message);
                // The page comes out shorter, without this block's entries. The block stays unset,
                // so the next call tries the read again.
                continue;
            }
            const Block& block = *blocks_[b];
            if (!block.unread_error.empty() && !block.warned) {
                block.warned = true;
                log::warn(kLog, "[Listing] 批量元数据查询失败: {}", block.unread_error);
            }
            // Clips the block to the range asked for: of block 2 in 400 to 1,100, only 1,000 to
            // 1,099 are shown.
            const std::size_t first = std::max(start, b * block_), last = std::min(stop, (b + 1) * block_);
            for (std::size_t i = first; i < last; ++i) {
                const std::int32_t row = block.slot[i - b * block_];
                if (row < 0) continue;
                if (static_cast<std::size_t>(row) >= block.first_unlisted) {
                    // An unlisted entry has no metadata to show, only its path and the list's
                    // similarity.
                    SearchResultView bare;
                    bare.path = block.rows.path(static_cast<std::size_t>(row));
                    bare.similarity = source_.similarity;
                    out.push_back(bare);
                    continue;
                }
                if (!block.rows.rows[static_cast<std::size_t>(row)].read) continue;
                out.push_back(result_view(block.rows.view(static_cast<std::size_t>(row)), source_.similarity,
                                          source_.presence));
            }
        }
        return out;
    }

private:
    struct Block {
        ListingRows rows;
        std::vector<std::int32_t> slot;  // the row of each entry of the block; -1: its photo is gone
        std::size_t first_unlisted = SIZE_MAX;  // rows from here on are unlisted entries' paths
        std::string unread_error;
        // Mutable because a finished block is held as const; it limits the warning to one a block,
        // and is changed under mutex_.
        mutable bool warned = false;
    };

    // Called with mutex_ held.
    Result<void> ensure(std::size_t b) const {
        if (blocks_[b]) return {};
        const std::size_t first = b * block_, count = std::min(block_, source_.ids.size() - first);
        std::span<const std::int64_t> ids(source_.ids.data() + first, count);
        const auto& unlisted = source_.unlisted;
        // Finds the unlisted entries whose positions lie in this block. The binary search needs
        // them sorted by position.
        const auto bare_begin = std::ranges::lower_bound(unlisted, first, {}, &std::pair<std::size_t, std::string>::first);
        const auto bare_end = std::ranges::lower_bound(unlisted, first + count, {}, &std::pair<std::size_t, std::string>::first);
        // The rows come back in the database's order: each finds its entry by id in a sorted copy
        // (a hash map cost a node allocation an entry, a page's worth on every page read).
        std::vector<std::pair<std::int64_t, std::int32_t>> entry;
        entry.reserve(count);
        std::vector<std::int64_t> listed;  // the block's ids less its unlisted entries, when it has any
        auto bare = bare_begin;
        for (std::size_t k = 0; k < count; ++k) {
            if (bare != bare_end && bare->first == first + k) {
                ++bare;
                continue;
            }
            entry.emplace_back(ids[k], static_cast<std::int32_t>(k));
            if (bare_begin != bare_end) listed.push_back(ids[k]);
        }
        // The span now points into listed, which therefore has to live until the read below is
        // done.
        if (bare_begin != bare_end) ids = listed;
        std::ranges::sort(entry);
        auto block = std::make_unique<Block>();
        block->slot.assign(count, -1);
        block->rows.rows.reserve(count);
        auto read = db::read_listings_of_ids(*source_.db, ids, [&](std::int64_t id, const Result<db::ListingRowView>& row) {
            const auto it = std::ranges::lower_bound(entry, id, {}, &std::pair<std::int64_t, std::int32_t>::first);
            if (it == entry.end() || it->first != id) return;
            // Set before the row is added, while size() is still the index the row will get. For
            // ids 30, 10, 20 whose rows arrive as 10, 20, 30, the slots become 2, 0, 1.
            block->slot[static_cast<std::size_t>(it->second)] = static_cast<std::int32_t>(block->rows.size());
            block->rows.add(row);
        });
        if (!read) return std::unexpected(read.error());
        // Must be taken after the read and before the bare paths are added, as views tells the two
        // kinds apart by this index.
        block->first_unlisted = block->rows.size();
        for (auto it = bare_begin; it != bare_end; ++it) {
            block->slot[it->first - first] = static_cast<std::int32_t>(block->rows.size());
            block->rows.add_path_only(it->second);
        }
        block->unread_error = block->rows.unread_error;
        // Stored only when complete: a failed read has returned above and left the block unset.
        blocks_[b] = std::move(block);
        return {};
    }

    // Declared before block_ and blocks_, whose initialisers read it.
    IdListingSource source_;
    std::size_t block_;
    mutable std::mutex mutex_;
    mutable std::vector<std::unique_ptr<const Block>> blocks_;
};

}  // namespace

std::size_t id_listing_block(std::uint64_t page_size) {
    // The lower bound of 1 keeps a page size of 0 from becoming a divisor. A page of 100 is one
    // block; a page of 2,000 spans four of 500.
    return static_cast<std::size_t>(std::clamp<std::uint64_t>(page_size, 1, kMostBlock));
}

Result<IdListing> id_listing(IdListingSource source, std::uint64_t first_page) {
    if (source.db == nullptr) return fail_text("数据库未初始化");
    const std::uint64_t page_size = std::max<std::uint64_t>(source.page_size, 1);
    auto listing = std::make_shared<const Listing>(std::move(source));
    const std::size_t n = listing->size();
    std::string unread;
    // The first test bounds first_page so the product in the second cannot wrap. With 200 ids and
    // pages of 100, page 2 passes the first (2 < 3) and fails the second (200 < 200), so nothing
    // is loaded.
    if (first_page < n / page_size + 1 && first_page * page_size < n) {
        const std::uint64_t start = first_page * page_size;
        auto read = listing->load(static_cast<std::size_t>(start), static_cast<std::size_t>(start + std::min(page_size, n - start)));
        if (!read) return std::unexpected(read.error());
        unread = std::move(*read);
    }
    if (!unread.empty())
        return IdListing{std::make_shared<const PendingResults>(std::vector<SearchResultView>{}, nullptr), std::move(unread)};
    // Taken before listing is moved into the same call. The callback can hold a plain pointer
    // because the list owns the Listing.
    const Listing* at = listing.get();
    auto list = std::make_shared<const PendingResults>(
        n, PendingResults::Ranged{[at](std::size_t start, std::size_t stop) { return at->views(start, stop); }},
        std::move(listing));
    return IdListing{std::move(list), {}};
}

}  // namespace qm::service
