#include "db/vec/path_index.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cassert>
#include <functional>
#include <utility>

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

PathIndex PathIndex::build(std::vector<Pair> pairs, HashFn hash) {
    PathIndex index(hash);
    // Ordered by the slots the trie takes them in (depth 0 most significant), every node's
    // entries are one contiguous run, visited in slot order.
    struct Keyed {
        std::uint64_t key;
        std::size_t order;
    };
    std::vector<Keyed> keyed(pairs.size());
    std::vector<std::uint64_t> hashes(pairs.size());
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        const std::uint64_t h = hashes[i] = hash(*pairs[i].first);
        std::uint64_t key = 0;
        for (unsigned depth = 0; depth < kLevels; ++depth) {
            const unsigned bits = depth + 1 < kLevels ? kBits : 64 - kBits * (kLevels - 1);
            key = (key << bits) | ((h >> (kBits * depth)) & ((1ull << bits) - 1));
        }
        keyed[i] = {key, i};
    }
    std::sort(keyed.begin(), keyed.end(),
              [](const Keyed& a, const Keyed& b) { return a.key != b.key ? a.key < b.key : a.order < b.order; });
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
    if (!entries.empty()) index.root_ = index.build_range(entries, 0, entries.size(), 0);
    return index;
}

PathIndex::NodePtr PathIndex::build_range(std::vector<Entry>& entries, std::size_t lo, std::size_t hi,
                                          unsigned depth) const {
    auto node = std::make_shared<Node>();
    node->owner = owner_.load(std::memory_order_relaxed);
    if (depth == kLevels) {
        for (std::size_t i = lo; i < hi; ++i) node->entries.push_back(std::move(entries[i]));
        return node;
    }
    for (std::size_t i = lo; i < hi;) {
        const unsigned slot = slot_of(entries[i].hash, depth);
        std::size_t j = i + 1;
        while (j < hi && slot_of(entries[j].hash, depth) == slot) ++j;
        if (j - i == 1) {
            node->entries.push_back(std::move(entries[i]));
            node->entry_map |= 1u << slot;
        } else {
            node->children.push_back(build_range(entries, i, j, depth + 1));
            node->child_map |= 1u << slot;
        }
        i = j;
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
