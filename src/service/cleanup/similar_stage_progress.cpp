/*
 * Throttles the similar stage's progress records and relays the scan's cancel flag; the flag is
 * tested first, so even a final call returns false and sends nothing once cancelled.
 */
#include "service/cleanup/similar_stage_progress.hpp"

namespace qm::service {

SimilarStageProgress::SimilarStageProgress(const std::atomic<bool>& cancel, Sink sink, core::Clock& clock)
    : cancel_(cancel), sink_(std::move(sink)), clock_(clock), last_sent_(clock.now()) {}

bool SimilarStageProgress::operator()(std::uint64_t current, std::uint64_t total) {
    if (cancel_.load(std::memory_order_relaxed)) return false;
    const auto now = clock_.now();
    // A clock that steps back counts as no time passed.
    const auto elapsed = now > last_sent_ ? now - last_sent_ : core::Clock::duration::zero();
    if (current != total && elapsed < kSimilarProgressSpacing) return true;
    if (sink_) sink_(DuplicateProgress{"similar", current, total, 0, false, false});
    last_sent_ = now;
    return true;
}

}  // namespace qm::service
