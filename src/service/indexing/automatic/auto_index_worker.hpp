// auto_index_worker: the automatic indexer's collection of changed paths and its hand-over of
// batches. A path is pending once, however often it is sent; the set is handed over when no
// path has come for the quiet period or when the batch size is reached, and while a batch runs
// nothing more is handed over: what arrives meanwhile waits and goes as the next batch once the
// running one ends, so a burst or a start-up backlog is taken in a few large batches, never as
// a queue of one-file batches whose files are gone by their turn. A batch takes at most
// kBacklogBatch paths (or the batch size when that is larger), the oldest first, so a change
// made meanwhile waits behind one batch, not behind the whole backlog: the paths the start-up
// walk found (the backlog) go after every change the watcher reported, however long they waited.
// A path that vanished (deleted, or moved away unfollowed) leaves the pending set at once; a
// followed move takes its pending paths (a folder's too) to their new place.
// On battery nothing is handed over ("[AutoIndexer] backfill paused (battery)", once a pause).
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

namespace qm::service {

// The most paths one batch takes of a backlog (when the batch size is smaller).
inline constexpr std::size_t kBacklogBatch = 200;

std::chrono::seconds quiet_period(std::uint64_t delay_secs);  // at least 1 s

// The pending set and the hand-over rules, without timers (the unit tests drive it).
class PendingPaths {
public:
    explicit PendingPaths(std::uint64_t batch_size, std::size_t most = kBacklogBatch)
        : batch_size_(batch_size), most_(std::max<std::size_t>(most, batch_size)) {}
    // True when the pending set has reached the batch size: hand over now. `backlog`: a path the
    // start-up walk found, taken after the changes (a change of a backlog path takes its turn).
    bool add(std::string path, bool backlog = false);
    // A path gone from disk, or (`folder`) every path at or below it.
    void forget(std::string_view path, bool folder);
    // A followed move: the pending path (or those at or below the folder) takes its new place.
    void moved(std::string_view from, std::string_view to, bool folder);
    enum class HandOver { none, batch, paused };
    struct Outcome {
        HandOver kind = HandOver::none;
        std::vector<std::string> batch;  // sorted byte-wise
        bool report_pause = false;       // the first refused hand-over of a pause
    };
    Outcome hand_over(bool on_battery);
    bool empty() const { return by_path_.empty(); }
    bool full() const { return by_path_.size() >= batch_size_; }
    std::size_t size() const { return by_path_.size(); }
    bool paused() const { return paused_; }  // a hand-over was refused for the battery since the last batch

private:
    using Turn = std::pair<bool, std::uint64_t>;  // (backlog, arrival): changes first, each by arrival
    void erase(std::map<std::string, Turn>::iterator it);
    std::uint64_t batch_size_;
    std::size_t most_;
    std::uint64_t next_ = 0;
    std::map<std::string, Turn> by_path_;
    std::map<Turn, std::string> by_turn_;
    bool paused_ = false;
};

// The worker: PendingPaths on a strand of `io`, with one quiet timer restarted at every arriving
// path. `run_batch` takes a handed-over batch and calls `ended` once the batch has published its
// last IndexState word (from any thread); the next batch is handed over only after that. Make it
// with std::make_shared; every call is safe from any thread.
class AutoIndexWorker : public std::enable_shared_from_this<AutoIndexWorker> {
public:
    using RunBatch = std::function<void(std::vector<std::string> batch, std::function<void()> ended)>;
    AutoIndexWorker(boost::asio::io_context& io, std::chrono::seconds quiet, std::uint64_t batch_size,
                    std::function<bool()> on_battery, RunBatch run_batch)
        : strand_(boost::asio::make_strand(io)), timer_(strand_), quiet_(quiet), pending_(batch_size),
          on_battery_(std::move(on_battery)), run_batch_(std::move(run_batch)) {}
    void send(std::string path);          // a change the watcher reported
    void send_backlog(std::string path);  // a path the start-up walk found
    void forget(std::string path, bool folder);
    void moved(std::string from, std::string to, bool folder);

private:
    void arrive(std::string path, bool backlog);
    void arm();
    void expire();
    void batch_ended();
    bool hand_over();

    boost::asio::strand<boost::asio::io_context::executor_type> strand_;
    boost::asio::steady_timer timer_;
    std::chrono::seconds quiet_;
    PendingPaths pending_;
    std::function<bool()> on_battery_;
    RunBatch run_batch_;
    bool running_ = false;     // a batch was handed over and has not ended
    bool quiet_passed_ = false;  // the quiet period ran out while it ran
};

}  // namespace qm::service
