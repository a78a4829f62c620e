#include "db/vec/path_index.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cassert>
#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <utility>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>

#include "core/parallel_join.hpp"
#include "db/vec/huge_block.hpp"

namespace qm::db {
namespace {

constexpr unsigned kBits = 5;
constexpr unsigned kLevels = 13;  // 13 * 5 >= 64: below that, the hash is spent

unsigned slot_of(std::uint64_t hash, unsigned depth) { return static_cast<unsigned>((hash >> (kBits * depth)) & 31u); }

unsigned rank(std::uint32_t map, unsigned slot) { return static_cast<unsigned>(std::popcount(map & ((1u << slot) - 1u))); }

}  // namespace

PathIndex::PathIndex(HashFn hash) : hash_(hash), owner_(new_owner()) {}

PathIndex::PathIndex(const PathIndex& other)
    : base_(other.base_), root_(other.root_), size_(other.size_), hash_(other.hash_), owner_(new_owner()) {
    other.owner_.store(new_owner(), std::memory_order_relaxed);
}

PathIndex& PathIndex::operator=(const PathIndex& other) {
    if (this != &other) {
        base_ = other.base_;
        root_ = other.root_;
        size_ = other.size_;
        hash_ = other.hash_;
        owner_.store(new_owner(), std::memory_order_relaxed);
        other.owner_.store(new_owner(), std::memory_order_relaxed);
    }
    return *this;
}

std::uint64_t PathIndex::new_owner() {
    static std::atomic<std::uint64_t> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
}

std::uint64_t PathIndex::default_hash(std::string_view path) { return std::hash<std::string_view>{}(path); }

std::optional<std::uint64_t> PathIndex::find(std::string_view path) const {
    if (size_ == 0) return std::nullopt;
    const std::uint64_t hash = hash_(path);
    if (root_)
        if (auto row = find_assigned(hash, path)) return row;
    return find_built(hash, path);
}

std::optional<std::uint64_t> PathIndex::find_assigned(std::uint64_t hash, std::string_view path) const {
    const Node* node = root_.get();
    for (unsigned depth = 0; node != nullptr; ++depth) {
        if (depth == kLevels) {
            for (const auto& e : node->entries)
                if (*e.path == path) return e.row;
            return std::nullopt;
        }
        const unsigned slot = slot_of(hash, depth);
        const std::uint32_t bit = 1u << slot;
        if (node->entry_map & bit) {
            const Entry& e = node->entries[rank(node->entry_map, slot)];
            if (e.hash == hash && *e.path == path) return e.row;
            return std::nullopt;
        }
        if (!(node->child_map & bit)) return std::nullopt;
        node = node->children[rank(node->child_map, slot)].get();
    }
    return std::nullopt;
}

namespace {

// Runs body(i) for i in [0, n), over the pool when there is one.
template <class Body>
void for_each_index(std::size_t n, tbb::task_arena* pool, std::size_t grain, Body&& body) {
    if (pool == nullptr) {
        for (std::size_t i = 0; i < n; ++i) body(i);
        return;
    }
    core::ParallelJoin join;
    pool->execute([&] {
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, grain),
                          join.task([&](const tbb::blocked_range<std::size_t>& range) {
                              for (std::size_t i = range.begin(); i != range.end(); ++i) body(i);
                          }));
    });
    join.joined();
}

}  // namespace

namespace {

// The built table is split into regions by the hash's top bits, each an open-addressed run of
// slots of its own, so that the regions are filled side by side, each by one thread.
constexpr unsigned kRegionBits = 8;
constexpr std::size_t kRegions = std::size_t{1} << kRegionBits;
std::size_t region_of(std::uint64_t hash) { return static_cast<std::size_t>(hash >> (64 - kRegionBits)); }

// A region has twice as many slots as pairs dealt to it: a probe ends within a few slots, and
// every region keeps an empty slot, where a probe for a path it lacks ends.
std::size_t region_slots(std::size_t pairs) { return 2 * pairs; }

// The slot a hash's probe starts at, from the hash's low half.
std::size_t home_of(std::uint64_t hash, std::size_t slots) {
    return static_cast<std::size_t>(((hash & 0xffff'ffffu) * slots) >> 32);
}

// Where each region's entries and slots start, regions in order, and, in `next` (each chunk's
// count of pairs a region), where each chunk's pairs start in their region. Answers the slots.
std::size_t lay_out_regions(std::vector<std::size_t>& next, std::size_t chunks, std::vector<std::size_t>& entry_start,
                            std::vector<std::size_t>& slot_start) {
    entry_start.resize(kRegions + 1);
    slot_start.resize(kRegions + 1);
    std::size_t dealt = 0, slots = 0;
    for (std::size_t r = 0; r < kRegions; ++r) {
        entry_start[r] = dealt;
        slot_start[r] = slots;
        const std::size_t before = dealt;
        for (std::size_t c = 0; c < chunks; ++c) {
            const std::size_t count = next[c * kRegions + r];
            next[c * kRegions + r] = dealt;
            dealt += count;
        }
        slots += region_slots(dealt - before);
    }
    entry_start[kRegions] = dealt;
    slot_start[kRegions] = slots;
    return slots;
}

template <class T>
T* allocate_raw(std::size_t count) {
    static_assert(alignof(T) <= alignof(std::max_align_t));
    return static_cast<T*>(allocate_huge_block(count * sizeof(T)));
}

}  // namespace

struct PathIndex::Built {
    // Region r's entries, in their given order, are entries[entry_start[r] .. entry_start[r + 1]);
    // a path given again leaves its later entry without a path, its row gone to the first one.
    std::vector<std::size_t> entry_start;
    Entry* entries = nullptr;
    std::size_t entry_count = 0;
    // Region r's slots are slots[slot_start[r] .. slot_start[r + 1]): 0 for empty, else one more
    // than the place of an entry among its region's.
    std::vector<std::size_t> slot_start;
    std::uint32_t* slots = nullptr;

    Built() = default;
    Built(const Built&) = delete;
    Built& operator=(const Built&) = delete;
    ~Built() {
        std::destroy(entries, entries + entry_count);
        free_huge_block(entries);
        free_huge_block(slots);
    }
};

std::optional<std::uint64_t> PathIndex::find_built(std::uint64_t hash, std::string_view path) const {
    const Built* built = base_.get();
    if (built == nullptr) return std::nullopt;
    const std::size_t region = region_of(hash);
    const std::size_t lo = built->slot_start[region], hi = built->slot_start[region + 1];
    if (lo == hi) return std::nullopt;
    const Entry* entries = built->entries + built->entry_start[region];
    for (std::size_t i = lo + home_of(hash, hi - lo);;) {
        const std::uint32_t slot = built->slots[i];
        if (slot == 0) return std::nullopt;
        const Entry& e = entries[slot - 1];
        if (e.hash == hash && *e.path == path) return e.row;
        if (++i == hi) i = lo;
    }
}

void PathIndex::for_each_built(
    const std::function<void(const std::shared_ptr<const std::string>&, std::uint64_t)>& f) const {
    const Built& built = *base_;
    for (std::size_t i = 0; i < built.entry_count; ++i)
        if (built.entries[i].path) f(built.entries[i].path, built.entries[i].row);
}

PathIndex PathIndex::build(std::span<const Pair> pairs, HashFn hash, tbb::task_arena* pool) {
    return build_hashed(pairs, {}, hash, pool);
}

PathIndex PathIndex::build(std::span<const Pair> pairs, std::span<const std::uint64_t> hashes, HashFn hash,
                           tbb::task_arena* pool) {
    assert(hashes.size() == pairs.size());
    return build_hashed(pairs, hashes.data(), hash, pool);
}

PathIndex PathIndex::build_hashed(std::span<const Pair> pairs, const std::uint64_t* given, HashFn hash,
                                  tbb::task_arena* pool) {
    PathIndex index(hash);
    const std::size_t n = pairs.size();
    if (n == 0) return index;

    // Pairs are dealt into regions chunk by chunk, each chunk's pairs after those of the chunks
    // before it: a region takes its pairs in their given order, as "the later pair wins" needs.
    constexpr std::size_t kChunk = 16 * 1024;
    const std::size_t chunks = (n + kChunk - 1) / kChunk;
    std::unique_ptr<std::uint64_t[]> taken;
    if (given == nullptr) taken = std::make_unique_for_overwrite<std::uint64_t[]>(n);
    const std::uint64_t* const hashes = given != nullptr ? given : taken.get();
    std::vector<std::size_t> next(chunks * kRegions, 0);
    for_each_index(chunks, pool, 1, [&](std::size_t c) {
        std::size_t* count = next.data() + c * kRegions;
        for (std::size_t i = c * kChunk, end = std::min(n, i + kChunk); i < end; ++i) {
            if (given == nullptr) taken[i] = hash(*pairs[i].first);
            assert(hashes[i] == hash(*pairs[i].first));
            ++count[region_of(hashes[i])];
        }
    });
    auto built = std::make_shared<Built>();
    const std::size_t slots = lay_out_regions(next, chunks, built->entry_start, built->slot_start);
    assert(built->entry_start[kRegions] == n);

    // Each entry is constructed once by the deal, in its region's stretch.
    built->entries = allocate_raw<Entry>(n);
    for_each_index(chunks, pool, 1, [&](std::size_t c) {
        std::size_t* at = next.data() + c * kRegions;
        for (std::size_t i = c * kChunk, end = std::min(n, i + kChunk); i < end; ++i)
            std::construct_at(built->entries + at[region_of(hashes[i])]++,
                              Entry{hashes[i], pairs[i].first, pairs[i].second});
    });
    built->entry_count = n;

    built->slots = allocate_raw<std::uint32_t>(slots);
    std::vector<std::size_t> kept(kRegions, 0);
    for_each_index(kRegions, pool, 16, [&](std::size_t r) {
        const std::size_t lo = built->slot_start[r], hi = built->slot_start[r + 1];
        std::fill(built->slots + lo, built->slots + hi, 0u);
        Entry* const entries = built->entries + built->entry_start[r];
        const std::size_t count = built->entry_start[r + 1] - built->entry_start[r];
        assert(count < std::numeric_limits<std::uint32_t>::max());
        for (std::size_t d = 0; d < count; ++d) {
            Entry& e = entries[d];
            for (std::size_t i = lo + home_of(e.hash, hi - lo);;) {
                std::uint32_t& slot = built->slots[i];
                if (slot == 0) {
                    slot = static_cast<std::uint32_t>(d + 1);
                    ++kept[r];
                    break;
                }
                Entry& first = entries[slot - 1];
                if (first.hash == e.hash && *first.path == *e.path) {
                    first.row = e.row;  // the same path again: the later pair wins
                    e.path.reset();
                    break;
                }
                if (++i == hi) i = lo;
            }
        }
    });
    for (const std::size_t k : kept) index.size_ += k;
    index.base_ = std::move(built);
    return index;
}

std::optional<std::uint64_t> PathIndex::assign(const std::shared_ptr<const std::string>& path, std::uint64_t row) {
    assert(path);
    const std::uint64_t hash = hash_(*path);
    Assigned result = assign_in(root_, 0, Entry{hash, path, row});
    root_ = std::move(result.node);
    // A built path assigned for the first time is shadowed, not added.
    if (!result.previous && base_) result.previous = find_built(hash, *path);
    if (!result.previous) ++size_;
    // One path, one entry: the path now resolves to this row, and a replaced entry was not counted twice.
    assert(find(*path) == row);
    return result.previous;
}

PathIndex::Assigned PathIndex::assign_in(const NodePtr& node, unsigned depth, Entry entry) {
    NodePtr copy;
    const std::uint64_t owner = owner_.load(std::memory_order_relaxed);
    if (node && node->owner == owner) {
        copy = node;
    } else {
        copy = node ? std::make_shared<Node>(*node) : std::make_shared<Node>();
        copy->owner = owner;
    }
    if (depth == kLevels) {
        for (auto& e : copy->entries) {
            if (*e.path == *entry.path) {
                const std::uint64_t previous = e.row;
                e.row = entry.row;
                return {std::move(copy), previous};
            }
        }
        copy->entries.push_back(std::move(entry));
        return {std::move(copy), std::nullopt};
    }
    // A slot holds an entry or a deeper node, never both, and each map bit has its element.
    assert((copy->entry_map & copy->child_map) == 0);
    assert(copy->entries.size() == static_cast<std::size_t>(std::popcount(copy->entry_map)));
    assert(copy->children.size() == static_cast<std::size_t>(std::popcount(copy->child_map)));
    const unsigned slot = slot_of(entry.hash, depth);
    const std::uint32_t bit = 1u << slot;
    if (copy->entry_map & bit) {
        const unsigned at = rank(copy->entry_map, slot);
        Entry& here = copy->entries[at];
        if (here.hash == entry.hash && *here.path == *entry.path) {
            const std::uint64_t previous = here.row;
            here.row = entry.row;
            return {std::move(copy), previous};
        }
        // Two paths share this slot: push both one level down.
        Entry moved = std::move(here);
        copy->entries.erase(copy->entries.begin() + at);
        copy->entry_map &= ~bit;
        NodePtr child = assign_in(nullptr, depth + 1, std::move(moved)).node;
        child = assign_in(child, depth + 1, std::move(entry)).node;
        copy->children.insert(copy->children.begin() + rank(copy->child_map, slot), std::move(child));
        copy->child_map |= bit;
        return {std::move(copy), std::nullopt};
    }
    if (copy->child_map & bit) {
        const unsigned at = rank(copy->child_map, slot);
        Assigned below = assign_in(copy->children[at], depth + 1, std::move(entry));
        copy->children[at] = std::move(below.node);
        return {std::move(copy), below.previous};
    }
    copy->entries.insert(copy->entries.begin() + rank(copy->entry_map, slot), std::move(entry));
    copy->entry_map |= bit;
    return {std::move(copy), std::nullopt};
}

}  // namespace qm::db
