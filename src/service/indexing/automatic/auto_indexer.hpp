// auto_indexer: keeps the library current between full scans. The folder watcher and the
// start-up reconcile send the paths of new or changed photos; the worker collects them (a
// path once) until no path has come for the quiet period (auto_index_delay_secs, at least 1 s)
// or until auto_index_batch_size have gathered, and hands the set over as one batch. On battery
// the paths are held back ("[AutoIndexer] backfill paused (battery)", once per pause; a batch
// that ends during the pause leaves "paused_battery" on IndexState, not its own word).
// - A batch: IndexState "started", the thumbnails through the task queue's chunks, the CLIP
//   engine waited for up to 60 s (placeholder rows when it is still not ready, or when no model
//   is installed), embed_paths, IndexState "done" (or "error"), then the status of every source
//   folder the batch touched (folder_refreshes: a burst of batches counts each folder a few
//   times, not once a batch). A stop request of another run does not reach it. Batches run one
//   after another (SerialJobs), never beside each other on several pool threads.
// - Removed paths (watcher deletions and moves away) go through the safe purge, which checks
//   the file again and leaves photos of unreachable drives alone. A rename or a move within the
//   source folders re-keys the photo (or the folder's photos) instead (service/library/photo_moves).
// Logs under "[AutoIndexer]". Not started when auto_index_enabled is false.
#pragma once

#include "ml/provider.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "records/app_config_record.hpp"
#include "service/library/folders/photo_discovery.hpp"

namespace qm::service {

// The worker's collection and hand-over rules, without timers (the unit tests drive it).
class PendingPaths {
public:
    explicit PendingPaths(std::uint64_t batch_size) : batch_size_(batch_size) {}
    // True when the pending set has reached the batch size: hand over now.
    bool add(std::string path);
    enum class HandOver { none, batch, paused };
    struct Outcome {
        HandOver kind = HandOver::none;
        std::vector<std::string> batch;  // sorted byte-wise
        bool report_pause = false;       // the first refused hand-over of a pause
    };
    Outcome hand_over(bool on_battery);
    bool empty() const { return pending_.empty(); }
    bool paused() const { return paused_; }  // a hand-over was refused for the battery since the last batch

private:
    std::uint64_t batch_size_;
    std::set<std::string> pending_;
    bool paused_ = false;
};

std::chrono::seconds quiet_period(std::uint64_t delay_secs);  // at least 1 s

// The worker: PendingPaths on a strand of `io`, with one quiet timer restarted at every arriving
// path. `run_batch` takes a handed-over batch and calls `ended` once the batch has published its
// last IndexState word (from any thread). Make it with std::make_shared; send from any thread.
class AutoIndexWorker : public std::enable_shared_from_this<AutoIndexWorker> {
public:
    using RunBatch = std::function<void(std::vector<std::string> batch, std::function<void()> ended)>;
    AutoIndexWorker(boost::asio::io_context& io, std::chrono::seconds quiet, std::uint64_t batch_size,
                    std::function<bool()> on_battery, RunBatch run_batch)
        : strand_(boost::asio::make_strand(io)), timer_(strand_), quiet_(quiet), pending_(batch_size),
          on_battery_(std::move(on_battery)), run_batch_(std::move(run_batch)) {}
    void send(std::string path);

private:
    void arrive(std::string path);
    void arm();
    void expire();
    bool hand_over();

    boost::asio::strand<boost::asio::io_context::executor_type> strand_;
    boost::asio::steady_timer timer_;
    std::chrono::seconds quiet_;
    PendingPaths pending_;
    std::function<bool()> on_battery_;
    RunBatch run_batch_;
};

// Whether `path` lies below one of the source folders as they are now (key form, case kept) and
// outside that folder's excluded sub-folders. The watcher keeps watching a folder taken out of
// the library while the program runs; its files must not come back.
bool in_source_folders(const std::vector<std::string>& folders, const ExcludedSubdirs& excluded,
                       std::string_view path);
// The source folders that a batch touches, in settings order (key form prefix, case kept).
std::vector<std::string> touched_folders(const std::vector<std::string>& folders,
                                         const std::vector<std::string>& sorted_paths);

// Jobs that run one at a time on a pool: the auto-indexer's batches (each waits for the indexing
// permit, a full scan may hold it for hours) and its purges of removed files (a folder deleted
// as a whole gives one a photo) each take at most one thread of the blocking pool, which the
// commands run on too; a burst of file events used to take all of them and freeze the window.
class SerialJobs {
public:
    explicit SerialJobs(boost::asio::thread_pool& pool) : strand_(boost::asio::make_strand(pool.get_executor())) {}
    void post(std::function<void()> job) { boost::asio::post(strand_, std::move(job)); }

private:
    boost::asio::strand<boost::asio::thread_pool::executor_type> strand_;
};

// Start-up: reads the settings; starts the worker, the watcher and the reconcile. Logs why it
// does not start. Then looks at the settings every 30 s: a folder added since is watched (the
// first ones start the worker and the watcher). Call once, after the runtime is up.
void start_auto_indexer(const ml::EmbeddingProvider& embeddings);

// Feeds the running worker (the reconcile); false when no worker runs.
bool send_to_auto_indexer(std::string path);


}  // namespace qm::service
