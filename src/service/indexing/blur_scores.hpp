// blur_scores: where the blur scores of the thumbnail side are stored. media/ hands them out
// only through its blur score sink (the batch hooks and on-demand generation) and includes
// nothing of db/; this module is that sink for the library.
// Indexing makes a batch's thumbnails before it writes the batch's rows, so a score often comes
// before its row exists (an UPDATE then changes nothing and the row would stay unscored, −1).
// - A score whose photo has a row is written at once (one transaction per delivery).
// - A score whose photo has no row yet waits here and is written as soon as the row is: every
//   row writer of indexing calls rows_written after its write. A delivery's write and the
//   decision to wait happen under one lock that rows_written takes too, so a row written
//   meanwhile is never missed.
// - At most `capacity` scores wait (photos whose thumbnail was made but that never get a row);
//   beyond that the oldest go first (the blur scan measures such photos later). A newer score
//   for the same photo replaces the waiting one.
// - While the library is closed a delivery fails with "relational_db 未初始化".
// Safe from any thread.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>

#include "db/photo_types.hpp"
#include "platform/error.hpp"

namespace qm::db {
class LibraryDatabase;
}

namespace qm::service {

inline constexpr std::size_t kMaxWaitingBlurScores = 100'000;

class BlurScoreInbox {
public:
    using Database = std::function<db::LibraryDatabase*()>;  // null while the library is closed

    explicit BlurScoreInbox(Database db, std::size_t capacity = kMaxWaitingBlurScores);

    // The sink: (photo path, score) pairs of one batch or one on-demand thumbnail.
    Result<void> deliver(std::span<const std::pair<std::string, double>> scores);
    // After `rows` were written to the library: the waiting scores of their paths are stored.
    Result<void> rows_written(std::span<const db::PhotoRecord> rows);
    std::size_t waiting() const;

private:
    void keep(std::string path, double score);  // under mutex_

    Database db_;
    std::size_t capacity_;
    mutable std::mutex mutex_;
    struct Waiting {
        double score = 0;
        std::uint64_t seq = 0;
    };
    std::unordered_map<std::string, Waiting> waiting_;
    std::deque<std::pair<std::string, std::uint64_t>> order_;  // oldest first; stale entries skipped
    std::uint64_t seq_ = 0;
};

// The process-wide inbox over the library database (db::read_db).
BlurScoreInbox& blur_score_inbox();
// Makes the process-wide inbox media's blur score sink; start-up calls it before the thumbnail
// queue starts.
void install_blur_score_sink();

}  // namespace qm::service
