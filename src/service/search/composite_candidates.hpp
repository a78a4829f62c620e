// composite_candidates: a text search's candidates among the filters' matches, read as listing
// rows (read_candidates), and the live vector rows their paths name (candidate_rows), each row
// with the candidate that named it (RowOwners), so a scored hit finds its candidate without a
// lookup by path. Not thread-safe; the rows and owners live for one search.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "db/sql/library_database.hpp"
#include "db/vec/vec_snapshot.hpp"
#include "platform/error.hpp"
#include "service/search/composite_search.hpp"
#include "service/search/listing_rows.hpp"

namespace qm::service {

// The matches in the order the statement lists them; only an unreadable path fails.
Result<ListingRows> read_candidates(db::LibraryDatabase& db, const CandidateStatement& statement);

// The candidate each scored row came from, the later one where two name the same row: an open
// table twice the candidates' size, so a hit finds its candidate in a probe or two.
class RowOwners {
public:
    explicit RowOwners(std::size_t count) {
        std::size_t size = 16;
        while (size < 2 * count) size *= 2;
        slots_.assign(size, Slot{0, kNone});
        mask_ = size - 1;
    }
    void set(std::uint64_t row, std::size_t candidate) {
        for (std::size_t i = home(row);; i = (i + 1) & mask_) {
            Slot& s = slots_[i];
            if (s.candidate == kNone || s.row == row) {
                s = {row, candidate};
                return;
            }
        }
    }
    const std::size_t* find(std::uint64_t row) const {
        for (std::size_t i = home(row);; i = (i + 1) & mask_) {
            const Slot& s = slots_[i];
            if (s.candidate == kNone) return nullptr;
            if (s.row == row) return &s.candidate;
        }
    }

private:
    static constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
    struct Slot {
        std::uint64_t row;
        std::size_t candidate;
    };
    std::size_t home(std::uint64_t row) const {
        return static_cast<std::size_t>((row * 0x9E37'79B9'7F4A'7C15ull) >> 32) & mask_;
    }
    std::vector<Slot> slots_;
    std::size_t mask_ = 0;
};

// The live rows of the candidates' paths in their order (VecSnapshot::rows_for_candidate_paths),
// each with the candidate whose path named it in `owners`. A row named by two paths answers for
// the later one, as a path -> metadata map would.
std::vector<std::uint64_t> candidate_rows(const ListingRows& candidates, const db::VecSnapshot& snapshot,
                                          RowOwners& owners);

// The last candidate of that path, if any.
std::optional<std::size_t> last_candidate_of(const ListingRows& candidates, const std::string& path);

}  // namespace qm::service
