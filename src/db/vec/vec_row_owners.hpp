// vec_row_owners: which of the database's rows own a row of the vector file at open: the
// (path, row) pairs and path hashes the path index is built from, taken in pieces (over the pool
// for a large library) without copying a path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <oneapi/tbb/task_arena.h>

#include "db/vec/huge_block.hpp"
#include "db/vec/path_index.hpp"
#include "db/vec/vec_store.hpp"

namespace qm::db {

// The pool for an open of `entries`: none for a small library.
tbb::task_arena* pool_for(std::span<const VecRowEntry> entries, const VecStoreOptions& options);

using HeldRows = std::vector<VecRowEntry>;

// The (path, row) of every entry that owns a row the file backs, in entry order, with the hash of
// each path (taken while the path is at hand), on huge pages; the pairs are moved out
// (adopt_rows) before the list is dropped.
class OwnerPairs {
public:
    explicit OwnerPairs(std::size_t count)
        : pairs_(static_cast<PathIndex::Pair*>(allocate_huge_block(count * sizeof(PathIndex::Pair)))),
          hashes_(static_cast<std::uint64_t*>(allocate_huge_block(count * sizeof(std::uint64_t)))),
          count_(count) {}
    OwnerPairs(const OwnerPairs&) = delete;
    OwnerPairs& operator=(const OwnerPairs&) = delete;
    ~OwnerPairs() {
        std::destroy_n(pairs_, constructed_);
        free_huge_block(pairs_);
        free_huge_block(hashes_);
    }
    PathIndex::Pair* data() { return pairs_; }
    std::uint64_t* hash_data() { return hashes_; }
    std::span<PathIndex::Pair> span() { return {pairs_, count_}; }
    std::span<const std::uint64_t> hashes() const { return {hashes_, count_}; }
    void mark_constructed() { constructed_ = count_; }

private:
    PathIndex::Pair* pairs_;
    std::uint64_t* hashes_;
    std::size_t count_;
    std::size_t constructed_ = 0;
};

// What the open takes from the database's rows: the rows they name (one past the highest
// vec_row) and the pairs of every entry that owns a row the file backs.
struct TakenOwners {
    std::size_t expected_rows = 0;
    std::unique_ptr<OwnerPairs> pairs;
};

// Only photos that claim an embedding own their row. The paths of entries claiming one that the
// file lacks, or naming no row at all, are moved to `missing`; those of the others are freed.
TakenOwners take_owners(HeldRows rows_read, std::size_t file_rows, std::vector<std::string>& missing,
                        tbb::task_arena* pool);

}  // namespace qm::db
