// auto_indexer: keeps the library current between full scans. The folder watcher and the
// start-up reconcile send the paths of new or changed photos to the worker (auto_index_worker:
// a path once, handed over after the quiet period auto_index_delay_secs or at
// auto_index_batch_size, one batch at a time). On battery the paths are held back ("[AutoIndexer]
// backfill paused (battery)", once per pause; a batch that ends during the pause leaves
// "paused_battery" on IndexState, not its own word). A path that vanished leaves the worker at
// once, and a batch drops the paths whose file is gone before it makes their thumbnails.
// - A batch: IndexState "started", the thumbnails through the task queue's chunks, the CLIP
//   engine waited for up to 60 s (placeholder rows when it is still not ready, or when no model
//   is installed), embed_paths, IndexState "done" (or "error"), then the status of every source
//   folder the batch touched (folder_refreshes: a burst of batches counts each folder a few
//   times, not once a batch). A stop request of another run does not reach it. Batches run one
//   after another (SerialJobs), never beside each other on several pool threads.
// - Removed paths (watcher deletions and moves away) go through the safe purge, which checks
//   the file again and leaves photos of unreachable drives alone. A rename or a move within the
//   source folders re-keys the photo (or the folder's photos) instead (service/library/photo_moves);
//   the worker's pending paths follow, and a moved photo whose row is of older bytes than its
//   file (edited just before) is indexed again at its new place. A folder moved where no watch
//   was yet (into a folder made just before it) has its photos found by content among the files
//   that arrived (content_moves); only what is not found there is left to the reconcile.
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
#include "service/indexing/automatic/auto_index_worker.hpp"
#include "service/library/folders/photo_discovery.hpp"

namespace qm::service {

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

// The exit: the source folders whose record the automatic indexer left unfinished are recorded
// done without a walk (what it had not taken in, the next start's reconcile finds). Quick.
void settle_auto_index_for_exit();

// Feeds the running worker the reconcile's finds, after the watcher's changes; false when no
// worker runs.
bool send_to_auto_indexer(std::string path);


}  // namespace qm::service
