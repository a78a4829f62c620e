/*
 * Gathers changed paths and hands them over in batches, one batch at a time. Every public call
 * posts to the strand, and the timer and the end of a batch come back to it, so the pending set
 * and the flags need no lock. An arriving path restarts the quiet timer; a full set or an expired
 * timer triggers the hand-over. While a batch runs, an expiry is only remembered, and the end of
 * the batch acts on it.
 */
#include "service/indexing/automatic/auto_index_worker.hpp"

#include <algorithm>

#include <boost/asio/post.hpp>

#include "bridge/watch_updates.hpp"
#include "core/log/logger.hpp"
#include "core/path_rules.hpp"

namespace qm::service {

namespace {
constexpr std::string_view kLog = "quillmere_lib::core::auto_indexer";
}  // namespace

std::chrono::seconds quiet_period(std::uint64_t delay_secs) {
    return std::chrono::seconds(std::max<std::uint64_t>(1, delay_secs));
}

// A path sent again keeps its turn, except that a change lifts a backlog path out of the backlog.
// Backlog a gets (true, 0) and change b (false, 1); a change of a then makes it (false, 2), so the
// order is b, a.
bool PendingPaths::add(std::string path, bool backlog) {
    const auto it = by_path_.find(path);
    if (it != by_path_.end()) {
        if (backlog || !it->second.first) return full();
        erase(it);  // the backlog path changed meanwhile: a change's turn
    }
    const Turn turn{backlog, next_++};
    by_turn_.emplace(turn, path);
    by_path_.emplace(std::move(path), turn);
    return full();
}

// The two maps mirror each other and must lose the entry together. The turn is read through the
// iterator, so by_path_ goes second.
void PendingPaths::erase(std::map<std::string, Turn>::iterator it) {
    by_turn_.erase(it->second);
    by_path_.erase(it);
}

void PendingPaths::forget(std::string_view path, bool folder) {
    if (!folder) {
        if (auto it = by_path_.find(std::string(path)); it != by_path_.end()) erase(it);
        return;
    }
    for (auto it = by_path_.begin(); it != by_path_.end();) {
        // Taken before the erase, which invalidates only the iterator of the erased entry.
        auto next = std::next(it);
        if (core::path_within(it->first, std::string(path))) erase(it);
        it = next;
    }
}

void PendingPaths::moved(std::string_view from, std::string_view to, bool folder) {
    // Collected first, because renaming inside the loop would change the map being walked and
    // could visit a renamed path again.
    std::vector<std::pair<std::string, std::string>> renames;  // old, new
    const std::string base(from);
    for (const auto& [path, arrival] : by_path_) {
        if (folder ? !core::path_within(path, base) : path != base) continue;
        std::string now(to);
        // For a folder the rest of the path is carried over: with /a moved to /b, /a/x.jpg becomes
        // /b/x.jpg.
        if (path.size() > base.size()) now += path.substr(base.size());
        renames.emplace_back(path, std::move(now));
    }
    // The arrival is kept: a path that waited keeps its turn at its new place.
    for (auto& [old, now] : renames) {
        auto it = by_path_.find(old);
        const Turn turn = it->second;
        by_path_.erase(it);
        // The new place is already pending: that entry keeps its own turn and the moved one's is
        // dropped, so no turn is left without a path.
        if (by_path_.contains(now)) {
            by_turn_.erase(turn);
            continue;
        }
        by_turn_[turn] = now;
        by_path_.emplace(std::move(now), turn);
    }
}

// Takes the lowest turns up to the limit: with 450 paths waiting and a limit of 200, 250 stay
// pending. On battery the set is left untouched, and only the first refusal asks for a report
// until a batch goes out again.
PendingPaths::Outcome PendingPaths::hand_over(bool on_battery) {
    Outcome out;
    if (by_path_.empty()) return out;
    if (on_battery) {
        out.kind = HandOver::paused;
        out.report_pause = !paused_;
        paused_ = true;
        return out;
    }
    paused_ = false;
    out.kind = HandOver::batch;
    while (!by_turn_.empty() && out.batch.size() < std::max<std::size_t>(most_, 1)) {
        auto first = by_turn_.begin();
        // Must come before the move below, which empties the string used as the key here.
        by_path_.erase(first->second);
        out.batch.push_back(std::move(first->second));
        by_turn_.erase(first);
    }
    std::sort(out.batch.begin(), out.batch.end());
    return out;
}

void AutoIndexWorker::send(std::string path) {
    boost::asio::post(strand_, [self = shared_from_this(), p = std::move(path)]() mutable {
        self->arrive(std::move(p), false);
    });
}

void AutoIndexWorker::send_backlog(std::string path) {
    boost::asio::post(strand_, [self = shared_from_this(), p = std::move(path)]() mutable {
        self->arrive(std::move(p), true);
    });
}

void AutoIndexWorker::forget(std::string path, bool folder) {
    boost::asio::post(strand_, [self = shared_from_this(), p = std::move(path), folder] { self->pending_.forget(p, folder); });
}

void AutoIndexWorker::moved(std::string from, std::string to, bool folder) {
    boost::asio::post(strand_, [self = shared_from_this(), f = std::move(from), t = std::move(to), folder] {
        self->pending_.moved(f, t, folder);
    });
}

void AutoIndexWorker::arrive(std::string path, bool backlog) {
    // A new path starts a new quiet period, so an expiry noted during the running batch no longer
    // counts.
    quiet_passed_ = false;
    if (pending_.add(std::move(path), backlog) && !running_) hand_over();
    arm();
}

void AutoIndexWorker::arm() {
    // Setting a new expiry cancels the wait in progress; its handler then gets an error code and
    // does nothing.
    timer_.expires_after(quiet_);
    timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
        if (!ec) self->expire();
    });
}

void AutoIndexWorker::expire() {
    if (pending_.empty()) return;
    if (running_) {
        quiet_passed_ = true;  // handed over as soon as the running batch ends
        return;
    }
    if (!hand_over()) arm();  // paused: look at the power state again after the next quiet period
}

void AutoIndexWorker::batch_ended() {
    running_ = false;
    // The pause is reported once; a batch that ends during it has just written its own word.
    if (pending_.paused()) bridge::index_state_paused_battery();
    if (pending_.empty() || !(quiet_passed_ || pending_.full())) return;
    quiet_passed_ = false;
    if (!hand_over()) arm();
}

// False means that no batch went out; expire and batch_ended then arm the timer to try again,
// while arrive arms it in either case.
bool AutoIndexWorker::hand_over() {
    auto out = pending_.hand_over(on_battery_());
    if (out.report_pause) {
        bridge::index_state_paused_battery();
        log::info(kLog, "[AutoIndexer] backfill paused (battery)");
    }
    if (out.kind != PendingPaths::HandOver::batch) return false;
    running_ = true;
    // The post never runs inline, so even when run_batch_ calls this before returning, batch_ended
    // waits for the current handler. The captured pointer keeps the worker alive during the batch.
    auto ended = [self = shared_from_this()] { boost::asio::post(self->strand_, [self] { self->batch_ended(); }); };
    run_batch_(std::move(out.batch), std::move(ended));
    return true;
}

}  // namespace qm::service
