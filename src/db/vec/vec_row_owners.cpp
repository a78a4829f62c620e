#include "db/vec/vec_row_owners.hpp"

#include <algorithm>
#include <cassert>
#include <iterator>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>

#include "core/parallel_join.hpp"

namespace qm::db {

namespace {

// A library this large builds its rows' paths and its path index over the pool.
constexpr std::size_t kParallelOpenRows = 50'000;

// The owners' paths stay in the database's rows, which the open keeps as they are (the pairs
// point into them): no path is copied or moved. Each piece of the rows shares them through a
// holder of its own, on a cache line of its own: the threads building the index change the
// counts of their own pieces side by side.
struct alignas(64) PathHolder {
    std::shared_ptr<const HeldRows> rows;
};

}  // namespace

tbb::task_arena* pool_for(std::span<const VecRowEntry> entries, const VecStoreOptions& options) {
    return entries.size() >= kParallelOpenRows ? options.pool : nullptr;
}

// Only photos that claim an embedding own their row. The paths of entries claiming one that the
// file lacks, or naming no row at all, are moved to `missing`; those of the others are freed.
TakenOwners take_owners(HeldRows rows_read, std::size_t file_rows, std::vector<std::string>& missing,
                        tbb::task_arena* pool) {
    const auto held = std::make_shared<HeldRows>(std::move(rows_read));
    std::span<VecRowEntry> entries(*held);
    // Every row an entry names is below the rows the entries name, so owning a row is claiming
    // one, and the file backs it when it is below the file's rows.
    auto owns = [](const VecRowEntry& e) { return e.has_embedding && e.vec_row >= 0; };
    // Each piece's owners are counted first (with the highest row it names), so that every piece
    // then writes its own stretch of the pairs and of the paths.
    constexpr std::size_t kPiece = 16 * 1024;
    const std::size_t pieces = (entries.size() + kPiece - 1) / kPiece;
    auto for_each_piece = [&](auto&& body) {
        auto run = [&](std::size_t from, std::size_t to) {
            for (std::size_t p = from; p != to; ++p) body(p, p * kPiece, std::min(entries.size(), (p + 1) * kPiece));
        };
        if (pool == nullptr) return run(0, pieces);
        core::ParallelJoin join;
        pool->execute([&] {
            tbb::parallel_for(tbb::blocked_range<std::size_t>(0, pieces, 1),
                              join.task([&](const tbb::blocked_range<std::size_t>& range) { run(range.begin(), range.end()); }));
        });
        join.joined();
    };
    std::vector<std::size_t> first(pieces + 1, 0);
    std::vector<std::size_t> named(pieces, 0);
    for_each_piece([&](std::size_t p, std::size_t lo, std::size_t hi) {
        std::size_t n = 0, rows = 0;
        for (std::size_t i = lo; i < hi; ++i) {
            const VecRowEntry& e = entries[i];
            if (e.vec_row < 0) continue;
            const auto row = static_cast<std::size_t>(e.vec_row);
            rows = std::max(rows, row + 1);
            if (e.has_embedding && row < file_rows) ++n;
        }
        first[p + 1] = n;
        named[p] = rows;
    });
    TakenOwners taken;
    for (std::size_t p = 0; p < pieces; ++p) {
        first[p + 1] += first[p];
        taken.expected_rows = std::max(taken.expected_rows, named[p]);
    }
    const std::size_t total = first[pieces];
    auto owners = std::make_unique<OwnerPairs>(total);
    std::vector<std::vector<std::string>> lost(pieces);
    for_each_piece([&](std::size_t p, std::size_t lo, std::size_t hi) {
        std::shared_ptr<PathHolder> holder;
        if (first[p + 1] != first[p]) holder = std::make_shared<PathHolder>(PathHolder{held});
        std::size_t at = first[p];
        for (std::size_t i = lo; i < hi; ++i) {
            VecRowEntry& e = entries[i];
            if (!owns(e)) {
                // A claim without a row is a write that stopped between the photo rows and their
                // row numbers: that photo has no vector either.
                if (e.has_embedding) lost[p].push_back(std::move(e.path));
                else std::string().swap(e.path);
                continue;
            }
            const auto row = static_cast<std::uint64_t>(e.vec_row);
            if (row >= file_rows) {
                lost[p].push_back(std::move(e.path));
                continue;
            }
            std::construct_at(owners->data() + at, std::shared_ptr<const std::string>(holder, &e.path), row);
            owners->hash_data()[at] = PathIndex::default_hash(e.path);
            ++at;
        }
        assert(at == first[p + 1]);
    });
    // Every pair up to `total` was constructed above, each piece its own stretch.
    owners->mark_constructed();
    for (auto& piece : lost) std::move(piece.begin(), piece.end(), std::back_inserter(missing));
    taken.pairs = std::move(owners);
    return taken;
}

}  // namespace qm::db
