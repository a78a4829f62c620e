#include "db/vec/path_index.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cassert>
#include <functional>
#include <memory>
#include <utility>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>

namespace qm::db {
namespace {

constexpr unsigned kBits = 5;
constexpr unsigned kLevels = 13;  // 13 * 5 >= 64: below that, the hash is spent

unsigned slot_of(std::uint64_t hash, unsigned depth) { return static_cast<unsigned>((hash >> (kBits * depth)) & 31u); }

unsigned rank(std::uint32_t map, unsigned slot) { return static_cast<unsigned>(std::popcount(map & ((1u << slot) - 1u))); }

}  // namespace

PathIndex::PathIndex(HashFn hash) : hash_(hash), owner_(new_owner()) {}

PathIndex::PathIndex(const PathIndex& other)
    : root_(other.root_), size_(other.size_), hash_(other.hash_), owner_(new_owner()) {
    other.owner_.store(new_owner(), std::memory_order_relaxed);
}

PathIndex& PathIndex::operator=(const PathIndex& other) {
    if (this != &other) {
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
    const std::uint64_t hash = hash_(path);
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
    pool->execute([&] {
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, grain), [&](const tbb::blocked_range<std::size_t>& range) {
            for (std::size_t i = range.begin(); i != range.end(); ++i) body(i);
        });
    });
}

}  // namespace

namespace {

// The hash's slots from depth 0 down, most significant first: entries in this order give every
// node's entries as one run, visited in slot order.
std::uint64_t trie_order(std::uint64_t hash) {
    std::uint64_t key = 0;
    for (unsigned depth = 0; depth < kLevels; ++depth) {
        const unsigned bits = depth + 1 < kLevels ? kBits : 64 - kBits * (kLevels - 1);
        key = (key << bits) | ((hash >> (kBits * depth)) & ((1ull << bits) - 1));
    }
    return key;
}

// A bucket is a pair of slots at depths 0 and 1: each holds the whole of one subtree at depth 2,
// so the buckets are sorted and built side by side, and only the two levels above them are
// joined on one thread.
constexpr std::size_t kBuckets = 1u << (2 * kBits);
std::size_t bucket_of(std::uint64_t hash) { return ((hash & 31u) << kBits) | ((hash >> kBits) & 31u); }

}  // namespace

PathIndex PathIndex::build(std::span<const Pair> pairs, HashFn hash, tbb::task_arena* pool) {
    PathIndex index(hash);
    const std::size_t n = pairs.size();
    if (n == 0) return index;

    // Pairs are dealt into buckets chunk by chunk, each chunk's pairs after those of the chunks
    // before it: a bucket lists its pairs in their given order, as "the later pair wins" needs.
    constexpr std::size_t kChunk = 16 * 1024;
    const std::size_t chunks = (n + kChunk - 1) / kChunk;
    std::vector<std::uint64_t> hashes(n);
    std::vector<std::size_t> next(chunks * kBuckets, 0);
    for_each_index(chunks, pool, 1, [&](std::size_t c) {
        std::size_t* count = next.data() + c * kBuckets;
        for (std::size_t i = c * kChunk, end = std::min(n, i + kChunk); i < end; ++i) {
            hashes[i] = hash(*pairs[i].first);
            ++count[bucket_of(hashes[i])];
        }
    });
    std::vector<std::size_t> bucket_start(kBuckets + 1);
    std::size_t at = 0;
    for (std::size_t b = 0; b < kBuckets; ++b) {
        bucket_start[b] = at;
        for (std::size_t c = 0; c < chunks; ++c) {
            const std::size_t count = next[c * kBuckets + b];
            next[c * kBuckets + b] = at;
            at += count;
        }
    }
    bucket_start[kBuckets] = n;
    assert(at == n);

    // Raw storage, each slot constructed once by the deal and destroyed by its bucket's build.
    std::allocator<Entry> alloc;
    Entry* const entries = alloc.allocate(n);
    for_each_index(chunks, pool, 1, [&](std::size_t c) {
        std::size_t* slot = next.data() + c * kBuckets;
        for (std::size_t i = c * kChunk, end = std::min(n, i + kChunk); i < end; ++i)
            std::construct_at(entries + slot[bucket_of(hashes[i])]++,
                              Entry{hashes[i], pairs[i].first, pairs[i].second});
    });

    std::vector<std::size_t> kept(kBuckets, 0);
    std::vector<NodePtr> subtree(kBuckets);
    std::vector<Entry> single(kBuckets);
    for_each_index(kBuckets, pool, 1, [&](std::size_t b) {
        const std::size_t lo = bucket_start[b], hi = bucket_start[b + 1];
        if (lo == hi) return;
        // Sorted as small keys, then moved once into that order; a bucket's pairs are in their
        // given order, so the position breaks ties between equal hashes.
        struct Key {
            std::uint64_t order;
            std::size_t at;
        };
        std::vector<Key> keys(hi - lo);
        for (std::size_t i = lo; i < hi; ++i) keys[i - lo] = {trie_order(entries[i].hash), i};
        std::sort(keys.begin(), keys.end(),
                  [](const Key& x, const Key& y) { return x.order != y.order ? x.order < y.order : x.at < y.at; });
        std::vector<Entry> sorted;
        sorted.reserve(hi - lo);
        // One hash: the same path given twice (keep the first's entry with the last's row), or a
        // true collision (keep each, in their given order).
        for (std::size_t i = 0; i < keys.size();) {
            const std::size_t group = sorted.size();
            std::size_t j = i;
            for (; j < keys.size() && keys[j].order == keys[i].order; ++j) {
                Entry& e = entries[keys[j].at];
                auto same = std::find_if(sorted.begin() + static_cast<std::ptrdiff_t>(group), sorted.end(),
                                         [&](const Entry& kept_entry) { return *kept_entry.path == *e.path; });
                if (same != sorted.end()) {
                    same->row = e.row;
                } else {
                    sorted.push_back(std::move(e));
                }
            }
            i = j;
        }
        std::destroy(entries + lo, entries + hi);
        const std::size_t end = lo + sorted.size();
        kept[b] = end - lo;
        if (kept[b] == 1) {
            single[b] = std::move(sorted.front());
        } else {
            subtree[b] = index.build_range(sorted.data(), 0, sorted.size(), 2);
        }
    });
    alloc.deallocate(entries, n);

    // The root and the nodes at depth 1, as build_range would make them from the buckets' counts.
    const std::uint64_t owner = index.owner_.load(std::memory_order_relaxed);
    auto root = std::make_shared<Node>();
    root->owner = owner;
    for (unsigned s0 = 0; s0 < 32; ++s0) {
        const std::size_t first = std::size_t{s0} << kBits;
        std::size_t total = 0;
        for (unsigned s1 = 0; s1 < 32; ++s1) total += kept[first + s1];
        if (total == 0) continue;
        index.size_ += total;
        if (total == 1) {
            for (unsigned s1 = 0; s1 < 32; ++s1)
                if (kept[first + s1] == 1) root->entries.push_back(std::move(single[first + s1]));
            root->entry_map |= 1u << s0;
            continue;
        }
        auto node = std::make_shared<Node>();
        node->owner = owner;
        for (unsigned s1 = 0; s1 < 32; ++s1) {
            const std::size_t b = first + s1;
            if (kept[b] == 1) {
                node->entries.push_back(std::move(single[b]));
                node->entry_map |= 1u << s1;
            } else if (kept[b] > 1) {
                node->children.push_back(std::move(subtree[b]));
                node->child_map |= 1u << s1;
            }
        }
        root->children.push_back(std::move(node));
        root->child_map |= 1u << s0;
    }
    index.root_ = std::move(root);
    return index;
}

PathIndex::NodePtr PathIndex::build_range(Entry* entries, std::size_t lo, std::size_t hi, unsigned depth) const {
    auto node = std::make_shared<Node>();
    node->owner = owner_.load(std::memory_order_relaxed);
    if (depth == kLevels) {
        node->entries.reserve(hi - lo);
        for (std::size_t i = lo; i < hi; ++i) node->entries.push_back(std::move(entries[i]));
        return node;
    }
    // The runs of one slot each, then the node's two lists sized once.
    struct Run {
        std::size_t lo, hi;
        unsigned slot;
    };
    Run runs[32];
    std::size_t run_count = 0, singles = 0;
    for (std::size_t i = lo; i < hi;) {
        const unsigned slot = slot_of(entries[i].hash, depth);
        std::size_t j = i + 1;
        while (j < hi && slot_of(entries[j].hash, depth) == slot) ++j;
        runs[run_count++] = {i, j, slot};
        if (j - i == 1) ++singles;
        i = j;
    }
    node->entries.reserve(singles);
    node->children.reserve(run_count - singles);
    for (std::size_t r = 0; r < run_count; ++r) {
        if (runs[r].hi - runs[r].lo == 1) {
            node->entries.push_back(std::move(entries[runs[r].lo]));
            node->entry_map |= 1u << runs[r].slot;
        } else {
            node->children.push_back(build_range(entries, runs[r].lo, runs[r].hi, depth + 1));
            node->child_map |= 1u << runs[r].slot;
        }
    }
    return node;
}

std::optional<std::uint64_t> PathIndex::assign(const std::shared_ptr<const std::string>& path, std::uint64_t row) {
    assert(path);
    Assigned result = assign_in(root_, 0, Entry{hash_(*path), path, row});
    root_ = std::move(result.node);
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
