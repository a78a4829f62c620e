#include "db/vec/path_index.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cassert>
#include <functional>
#include <utility>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/parallel_sort.h>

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

PathIndex PathIndex::build(std::vector<Pair> pairs, HashFn hash, tbb::task_arena* pool) {
    PathIndex index(hash);
    // Ordered by the slots the trie takes them in (depth 0 most significant), every node's
    // entries are one contiguous run, visited in slot order.
    struct Keyed {
        std::uint64_t key;
        std::size_t order;
    };
    std::vector<Keyed> keyed(pairs.size());
    std::vector<std::uint64_t> hashes(pairs.size());
    for_each_index(pairs.size(), pool, 4096, [&](std::size_t i) {
        const std::uint64_t h = hashes[i] = hash(*pairs[i].first);
        std::uint64_t key = 0;
        for (unsigned depth = 0; depth < kLevels; ++depth) {
            const unsigned bits = depth + 1 < kLevels ? kBits : 64 - kBits * (kLevels - 1);
            key = (key << bits) | ((h >> (kBits * depth)) & ((1ull << bits) - 1));
        }
        keyed[i] = {key, i};
    });
    const auto keyed_before = [](const Keyed& a, const Keyed& b) {
        return a.key != b.key ? a.key < b.key : a.order < b.order;
    };
    if (pool != nullptr) {
        pool->execute([&] { tbb::parallel_sort(keyed.begin(), keyed.end(), keyed_before); });
    } else {
        std::sort(keyed.begin(), keyed.end(), keyed_before);
    }
    std::vector<Entry> entries;
    entries.reserve(keyed.size());
    for (std::size_t i = 0; i < keyed.size();) {
        // One hash: the same path given twice (keep the last), or a true collision (keep each).
        const std::size_t group = entries.size();
        std::size_t j = i;
        for (; j < keyed.size() && keyed[j].key == keyed[i].key; ++j) {
            auto& pair = pairs[keyed[j].order];
            auto same = std::find_if(entries.begin() + static_cast<std::ptrdiff_t>(group), entries.end(),
                                     [&](const Entry& e) { return *e.path == *pair.first; });
            if (same != entries.end()) {
                same->row = pair.second;
            } else {
                entries.push_back(Entry{hashes[keyed[j].order], std::move(pair.first), pair.second});
            }
        }
        i = j;
    }
    index.size_ = entries.size();
    if (!entries.empty()) index.root_ = index.build_range(entries, 0, entries.size(), 0, pool);
    return index;
}

PathIndex::NodePtr PathIndex::build_range(std::vector<Entry>& entries, std::size_t lo, std::size_t hi,
                                          unsigned depth, tbb::task_arena* pool) const {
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
    node->children.resize(run_count - singles);
    std::size_t child = 0;
    Run deeper[32];
    for (std::size_t r = 0; r < run_count; ++r) {
        if (runs[r].hi - runs[r].lo == 1) {
            node->entries.push_back(std::move(entries[runs[r].lo]));
            node->entry_map |= 1u << runs[r].slot;
        } else {
            deeper[child++] = runs[r];
            node->child_map |= 1u << runs[r].slot;
        }
    }
    // Subtrees share nothing: at the top they are built side by side.
    for_each_index(child, pool, 1, [&](std::size_t c) {
        node->children[c] = build_range(entries, deeper[c].lo, deeper[c].hi, depth + 1, nullptr);
    });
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
