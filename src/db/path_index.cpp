/*
 * Maps paths to row numbers in a hash trie: five hash bits pick one of 32 slots at each depth, and
 * a slot in use holds either one entry or a child node. Copying an index shares the whole trie.
 * Nodes carry an owner token, and assign changes those bearing its index's current token in place
 * but clones the others on its way down, so a write through one copy leaves the other as it was.
 */
#include "db/path_index.hpp"

#include <atomic>
#include <bit>
#include <cassert>
#include <functional>
#include <utility>

namespace qm::db {
namespace {

constexpr unsigned kBits = 5;
constexpr unsigned kLevels = 13;  // 13 * 5 >= 64: below that, the hash is spent

// At depth 12 the shift is 60 and leaves four bits; depth 13 would shift by 65, past the type's
// width, so callers test for kLevels first.
unsigned slot_of(std::uint64_t hash, unsigned depth) { return static_cast<unsigned>((hash >> (kBits * depth)) & 31u); }

// Entries and children are packed without gaps, so a slot's position is the number of set bits
// below it: map 0b10110 with slot 4 gives 2.
unsigned rank(std::uint32_t map, unsigned slot) { return static_cast<unsigned>(std::popcount(map & ((1u << slot) - 1u))); }

}  // namespace

PathIndex::PathIndex(HashFn hash) : hash_(hash), owner_(new_owner()) {}

PathIndex::PathIndex(const PathIndex& other)
    : root_(other.root_), size_(other.size_), hash_(other.hash_), owner_(new_owner()) {
    // The source needs a fresh token too: its nodes are now shared, and under the old token its
    // next assign would change them in place beneath this copy.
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
            // A mismatch settles it: had the wanted path been stored as well, assign_in would have
            // moved both into a child.
            return std::nullopt;
        }
        if (!(node->child_map & bit)) return std::nullopt;
        node = node->children[rank(node->child_map, slot)].get();
    }
    return std::nullopt;
}

std::optional<std::uint64_t> PathIndex::assign(const std::shared_ptr<const std::string>& path, std::uint64_t row) {
    assert(path);
    Assigned result = assign_in(root_, 0, Entry{hash_(*path), path, row});
    root_ = std::move(result.node);
    if (!result.previous) ++size_;
    return result.previous;
}

PathIndex::Assigned PathIndex::assign_in(const NodePtr& node, unsigned depth, Entry entry) {
    NodePtr copy;
    const std::uint64_t owner = owner_.load(std::memory_order_relaxed);
    if (node && node->owner == owner) {
        copy = node;
    } else {
        // The clone is shallow: its child pointers still lead to shared nodes, each cloned in turn
        // only if the descent reaches it.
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
        // Hashes 5 and 37 both take slot 5 at depth 0, then part at depth 1 into slots 0 and 1.
        // Equal hashes keep meeting down to depth 13, where the node is a plain list searched by
        // path.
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
    // Inserting at the rank keeps entries in slot order, which every later lookup by rank depends
    // on.
    copy->entries.insert(copy->entries.begin() + rank(copy->entry_map, slot), std::move(entry));
    copy->entry_map |= bit;
    return {std::move(copy), std::nullopt};
}

}  // namespace qm::db
