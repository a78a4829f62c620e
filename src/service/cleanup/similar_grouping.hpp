// similar_grouping: the similar stage of the duplicate scan. The pair search over unit vectors
// (sign-bit sketches reject most pairs before any float work), the numbering of the candidates
// that occur in pairs as group members, and the clustering that joins members through pairs at
// or above the user's threshold and orders every group, exact ones included, by the bytes that
// deleting all but its largest file would free.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "db/cleanup_queries.hpp"
#include "records/cleanup_records.hpp"

namespace qm::service {

struct SimilarPair {
    std::uint32_t i = 0;
    std::uint32_t j = 0;  // always > i
    float similarity = 0;
    bool operator==(const SimilarPair&) const = default;
};

// Sketch rule: at most 48 of the first 128 sign bits may differ, and at most floor(0.3 d) of all.
inline constexpr std::uint32_t kSketchHeadLimit = 48;
std::uint32_t sketch_distance_limit(std::size_t dim);
// Bit i set when value i >= 0 (-0.0 included, NaN not); ceil(d / 64) words.
std::vector<std::uint64_t> sign_sketch(std::span<const float> values);
// True when the pair survives the sketch rule (words of equal count).
bool sketches_pass(std::span<const std::uint64_t> a, std::span<const std::uint64_t> b, std::uint32_t limit);

// (rows done, rows) before every row that is a multiple of 256 and once at the end; false stops.
using PairProgress = std::function<bool(std::uint64_t, std::uint64_t)>;
inline constexpr std::size_t kPairProgressRows = 256;

// Bounds the pair list: a search that holds more than `max_pairs` (plus 3 per candidate) raises
// its threshold (never above `ceiling`, the user's threshold) to keep about half of them, drops
// the pairs below it and goes on at the raised one. Without it a large library's loose pairs (a
// few per cent of all n² / 2) would not fit in memory. `floor` answers the threshold the pairs
// are complete down to; below it the list keeps only the first pair that names each candidate, so
// members come out in the order the whole list gives them. Once the threshold is the ceiling and
// the list still outgrows the budget, it is reduced to what grouping at the ceiling needs
// (`reduced`): such a list serves that one grouping only, never a regroup at another threshold.
struct PairBudget {
    std::size_t max_pairs = 0;
    float ceiling = 0;
    const std::vector<bool>* can_join = nullptr;  // candidates that can be members; null: all
    float floor = 0;                              // out
    bool reduced = false;                         // out
};

// Every pair i < j with dot >= threshold that the sketch rule keeps (vectors over 128 values),
// in row-major order; nothing when the callback stopped it. Rows of one 256-row block run on the
// data-parallel pool and are joined in row order, so without a budget the list equals the
// serial one (with one, see PairBudget).
std::optional<std::vector<SimilarPair>> similar_pairs(std::span<const std::vector<float>> vectors, float threshold,
                                                      const PairProgress& progress, PairBudget* budget = nullptr);

using DedupRowIndex = std::unordered_map<std::string, const db::DedupCandidate*>;
DedupRowIndex index_rows_by_path(std::span<const db::DedupCandidate> rows);
void retain_rows_in_scope(std::vector<db::DedupCandidate>& rows, const std::unordered_map<std::string, bool>& scope);

// Reads the file's size (0 when it cannot be read).
DuplicatePhoto duplicate_photo_from_row(const db::DedupCandidate& row);
std::uint64_t file_size_on_disk(const DuplicatePhoto& photo);  // 0 when it cannot be read
// The candidate's member index, the member made on first use; none without a row. Members carry
// no size: at a pair floor of 0.7 nearly every photo of a library is one, and a size read for
// each (200,000 on a slow disk) would hold the scan up long after the pair search; cluster_similar
// reads the sizes of those that join a group.
std::optional<std::uint32_t> member_index_for(std::uint32_t candidate, std::vector<std::optional<std::uint32_t>>& memo,
                                              std::vector<DuplicatePhoto>& members,
                                              std::span<const std::string> candidate_paths,
                                              const DedupRowIndex& rows);

std::uint64_t saveable_bytes(const DuplicateGroup& group);
// Exact groups as given plus the similar components at `threshold`, sorted (stably) by saveable
// bytes, largest first. A similar group's members take their size from `size_of` when given
// (the scan's members carry none), else their own.
using MemberSize = std::function<std::uint64_t(const DuplicatePhoto&)>;
DuplicateScanResult cluster_similar(const std::vector<DuplicateGroup>& exact_groups,
                                    const std::vector<DuplicatePhoto>& members, std::span<const SimilarPair> pairs,
                                    float threshold, bool cancelled, const MemberSize& size_of = {});

}  // namespace qm::service
