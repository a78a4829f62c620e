/*
 * Writes blur scores to photo rows and holds back those whose row is not there yet. deliver tries
 * the update and keeps what found no row; rows_written takes the kept scores out again once their
 * rows are reported. Both work under one mutex on a map of the latest scores and a queue of their
 * arrival.
 */
#include "service/indexing/blur_scores.hpp"

#include <vector>

#include "core/log/logger.hpp"
#include "db/photo_writes.hpp"
#include "db/sql/library_database.hpp"
#include "media/thumbnails/thumbnail_task.hpp"

namespace qm::service {

namespace {

constexpr std::string_view kLog = "quillmere_lib::media::thumbnail_task";

}  // namespace

BlurScoreInbox::BlurScoreInbox(Database db, std::size_t capacity) : db_(std::move(db)), capacity_(capacity) {}

void BlurScoreInbox::keep(std::string path, double score) {
    const std::uint64_t seq = ++seq_;
    order_.emplace_back(path, seq);
    waiting_[std::move(path)] = Waiting{score, seq};
    // With a capacity of 2, keeping a, b, a, c queues a1, b2, a3, c4. The front a1 is stale, since
    // a now has number 3, and is only dropped; b2 still matches, so b goes and a and c stay.
    while (waiting_.size() > capacity_ && !order_.empty()) {
        auto [oldest, at] = std::move(order_.front());
        order_.pop_front();
        if (auto it = waiting_.find(oldest); it != waiting_.end() && it->second.seq == at) waiting_.erase(it);
    }
    // Entries replaced by a newer score stay in order_ until they reach its front; keep that
    // bounded too.
    while (order_.size() > 2 * capacity_ + 16) {
        // An entry that still matches takes its score with it, so no score waits without a place
        // in the queue.
        auto [oldest, at] = std::move(order_.front());
        order_.pop_front();
        if (auto it = waiting_.find(oldest); it != waiting_.end() && it->second.seq == at) waiting_.erase(it);
    }
}

Result<void> BlurScoreInbox::deliver(std::span<const std::pair<std::string, double>> scores) {
    if (scores.empty()) return {};
    db::LibraryDatabase* db = db_ ? db_() : nullptr;
    if (db == nullptr) return fail("relational_db 未初始化");
    std::lock_guard lock(mutex_);
    auto without_row = db::update_blur_scores_batch(*db, scores);
    if (!without_row) return std::unexpected(without_row.error());
    if (without_row->empty()) return {};
    std::unordered_map<std::string, double> latest;  // a path twice in one delivery: the last score
    for (const auto& [path, score] : scores) latest[path] = score;
    for (auto& path : *without_row) {
        const double score = latest[path];
        keep(std::move(path), score);
    }
    // keep emptied the strings but not the vector, so its size is still the number of scores kept.
    log::debug(kLog, "[ThumbnailTask] {} blur scores wait for their photo rows ({} waiting)", without_row->size(),
               waiting_.size());
    return {};
}

Result<void> BlurScoreInbox::rows_written(std::span<const db::PhotoRecord> rows) {
    std::lock_guard lock(mutex_);
    if (waiting_.empty() || rows.empty()) return {};
    std::vector<std::pair<std::string, double>> due;
    for (const auto& r : rows) {
        if (auto it = waiting_.find(r.file.path); it != waiting_.end()) {
            due.emplace_back(r.file.path, it->second.score);
            // Erasing at the first match also means a path listed twice in rows is due once.
            waiting_.erase(it);  // its order_ entry is now stale and is skipped
        }
    }
    if (due.empty()) return {};
    db::LibraryDatabase* db = db_ ? db_() : nullptr;
    if (db == nullptr) return fail("relational_db 未初始化");
    auto without_row = db::update_blur_scores_batch(*db, due);
    if (!without_row) return std::unexpected(without_row.error());
    // A row the caller says it wrote but that is not there (a failed write): wait on.
    for (auto& path : *without_row) {
        for (const auto& [p, score] : due)
            if (p == path) {
                keep(std::move(path), score);
                // The path has been moved away, so it must not be compared again.
                break;
            }
    }
    return {};
}

std::size_t BlurScoreInbox::waiting() const {
    std::lock_guard lock(mutex_);
    return waiting_.size();
}

BlurScoreInbox& blur_score_inbox() {
    // The database is asked for at each use, so the inbox may be created before the library is
    // opened.
    static BlurScoreInbox inbox([] { return db::read_db(); });
    return inbox;
}

void install_blur_score_sink() {
    media::set_blur_score_sink(
        [](std::span<const std::pair<std::string, double>> scores) { return blur_score_inbox().deliver(scores); });
}

}  // namespace qm::service
