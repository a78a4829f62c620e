// path_index: the photo path -> vector row map of a vector snapshot, in two layers: the pairs it
// was built from, in a flat open-addressed table that never changes once built, and the paths
// assigned since, in a persistent hash trie that shadows the table. Copying an index is two
// pointers; assigning into a copy rewrites only the few trie nodes on the path's way down (the
// rest stays shared), so a snapshot that adds a batch of paths costs the batch, never the
// library, and the index it was copied from never changes.
// Not synchronised: an index is changed by one writer before it is shared, and read by anyone after.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/container/small_vector.hpp>
#include <oneapi/tbb/task_arena.h>

namespace qm::db {

class PathIndex {
public:
    using HashFn = std::uint64_t (*)(std::string_view);
    // Tests may pass a weak hash to force collisions.
    explicit PathIndex(HashFn hash = default_hash);
    // A copy shares every node; whichever of the two is assigned to rewrites its own path down.
    PathIndex(const PathIndex& other);
    PathIndex& operator=(const PathIndex& other);

    using Pair = std::pair<std::shared_ptr<const std::string>, std::uint64_t>;
    // Builds the index of many pairs at once (the flat table), far faster than assigning them one
    // by one; of pairs with the same path the later one wins. The index shares the pairs' path
    // strings. `pool` spreads the hashing and the table's regions over the data-parallel pool;
    // the index is the same either way.
    static PathIndex build(std::span<const Pair> pairs, HashFn hash = default_hash, tbb::task_arena* pool = nullptr);
    // As build, with hashes[i] = hash(*pairs[i].first) already taken by the caller.
    static PathIndex build(std::span<const Pair> pairs, std::span<const std::uint64_t> hashes, HashFn hash,
                           tbb::task_arena* pool = nullptr);

    std::optional<std::uint64_t> find(std::string_view path) const;
    // Maps the path to the row, replacing the path's earlier row; returns that row if it had one.
    std::optional<std::uint64_t> assign(const std::shared_ptr<const std::string>& path, std::uint64_t row);
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

    // Calls f(const std::shared_ptr<const std::string>& path, uint64_t row) for every entry, in no fixed order.
    template <class F>
    void for_each(F&& f) const {
        if (root_) visit(*root_, f);
        if (!base_) return;
        for_each_built([&](const std::shared_ptr<const std::string>& path, std::uint64_t row) {
            if (!root_ || !find_assigned(hash_(*path), *path)) f(path, row);  // not shadowed
        });
    }

    static std::uint64_t default_hash(std::string_view path);

private:
    struct Entry {
        std::uint64_t hash;
        std::shared_ptr<const std::string> path;
        std::uint64_t row;
    };
    struct Node {
        std::uint64_t owner = 0;      // the index that made this node may change it in place
        std::uint32_t entry_map = 0;  // slots holding an entry
        std::uint32_t child_map = 0;  // slots holding a deeper node
        // In slot order; below the last level, an unordered collision list. Most nodes of a large
        // index hold two or three entries, kept inside the node: one allocation a node, not two.
        boost::container::small_vector<Entry, 3> entries;
        std::vector<std::shared_ptr<Node>> children;
    };
    using NodePtr = std::shared_ptr<Node>;

    struct Assigned {
        NodePtr node;
        std::optional<std::uint64_t> previous;
    };
    Assigned assign_in(const NodePtr& node, unsigned depth, Entry entry);
    static std::uint64_t new_owner();
    static PathIndex build_hashed(std::span<const Pair> pairs, const std::uint64_t* given, HashFn hash,
                                  tbb::task_arena* pool);

    // The built layer (path_index.cpp); null when the index was not built from pairs.
    struct Built;
    std::optional<std::uint64_t> find_assigned(std::uint64_t hash, std::string_view path) const;
    std::optional<std::uint64_t> find_built(std::uint64_t hash, std::string_view path) const;
    void for_each_built(const std::function<void(const std::shared_ptr<const std::string>&, std::uint64_t)>& f) const;

    template <class F>
    static void visit(const Node& node, F& f) {
        for (const auto& e : node.entries) f(e.path, e.row);
        for (const auto& c : node.children) visit(*c, f);
    }

    std::shared_ptr<const Built> base_;
    NodePtr root_;
    std::size_t size_ = 0;  // distinct paths of both layers
    HashFn hash_;
    // Nodes made by this index since it was created or copied belong to it alone (no other index
    // can reach them yet), so it changes them in place; any other node is copied first. Copying
    // gives both indexes fresh owners, since their nodes are shared from then on.
    mutable std::atomic<std::uint64_t> owner_;
};

}  // namespace qm::db
