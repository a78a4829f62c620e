/*
 * Passes photos and their answers between requesters and owner threads, with worker state and
 * backlog under the hub's mutex and each reply under its own. A worker that ends or stops gives
 * its untaken photo back to the backlog, or fails the whole queue if it was the last one live.
 * Those failures are set after the hub lock is released.
 */
#include "ocr/ocr_pool_worker.hpp"

namespace qm::ocr {

void PhotoReply::set(Lines v) {
    {
        std::lock_guard lock(mu);
        if (value) return;
        value = std::move(v);
    }
    cv.notify_all();
}

void PhotoReply::mark_sent() {
    {
        std::lock_guard lock(mu);
        sent_at = std::chrono::steady_clock::now();
    }
    cv.notify_all();
}

bool PhotoReply::is_abandoned() {
    std::lock_guard lock(mu);
    return abandoned;
}

OcrWorkerPool::Worker::Worker(std::shared_ptr<Hub> h) : hub(std::move(h)) {
    std::lock_guard lock(hub->mu);
    ++hub->live;
}

std::optional<PhotoJob> OcrWorkerPool::Worker::pop() {
    std::unique_lock lock(hub->mu);
    hub->cv.wait(lock, [&] { return senders_gone || stopping || handed || !hub->backlog.empty(); });
    // A stop wins over waiting jobs, while senders_gone alone still lets the handed photo and the
    // backlog drain first.
    if (stopping) return std::nullopt;
    std::optional<PhotoJob> j;
    if (handed) {
        j.swap(handed);
    } else if (!hub->backlog.empty()) {
        j = std::move(hub->backlog.front());
        hub->backlog.pop_front();
    } else {
        return std::nullopt;
    }
    in_hand = true;
    return j;
}

void OcrWorkerPool::Worker::release(bool healthy) {
    std::lock_guard lock(hub->mu);
    in_hand = false;
    if (!healthy) recovering = true;
}

void OcrWorkerPool::Worker::recovered() {
    std::lock_guard lock(hub->mu);
    recovering = false;
}

void OcrWorkerPool::Worker::retire_locked(std::deque<PhotoJob>& dropped) {
    // Both stop() and end() come through here, so `ended` keeps `live` from being decremented
    // twice. With two live workers, the handed photo goes to the front of the backlog; with one,
    // it is dropped along with the queue.
    if (!ended) {
        ended = true;
        --hub->live;
    }
    if (handed) {
        if (hub->live != 0) {
            hub->backlog.push_front(std::move(*handed));
        } else {
            dropped.push_back(std::move(*handed));
        }
        handed.reset();
    }
    if (hub->live == 0) {
        for (auto& j : hub->backlog) dropped.push_back(std::move(j));
        hub->backlog.clear();
    }
}

void OcrWorkerPool::Worker::end() {
    std::deque<PhotoJob> dropped;
    {
        std::lock_guard lock(hub->mu);
        retire_locked(dropped);
    }
    hub->cv.notify_all();
    for (auto& j : dropped) j.reply->set(fail_text(ErrorCode::busy, "OCR worker 响应通道被取消"));
    pid.store(0);
}

bool OcrWorkerPool::Worker::is_ended() {
    std::lock_guard lock(hub->mu);
    return ended;
}

void OcrWorkerPool::Worker::attach(platform::ChildProcess* c) {
    std::lock_guard lock(hub->mu);
    child = c;
    // A stop that came before this child was attached found nothing to kill, so the kill happens
    // here.
    if (stopping && child) child->kill();
}

void OcrWorkerPool::Worker::detach() {
    std::lock_guard lock(hub->mu);
    child = nullptr;
}

bool OcrWorkerPool::Worker::is_stopping() {
    std::lock_guard lock(hub->mu);
    return stopping;
}

bool OcrWorkerPool::Worker::sleep_unless_stopping(std::chrono::milliseconds d) {
    std::unique_lock lock(hub->mu);
    // wait_for returns the predicate's value, so a wake-up meant for another worker does not cut
    // the wait short.
    return !hub->cv.wait_for(lock, d, [&] { return stopping; });
}

void OcrWorkerPool::Worker::stop() {
    std::deque<PhotoJob> dropped;
    {
        std::lock_guard lock(hub->mu);
        stopping = true;
        retire_locked(dropped);
        if (child) child->kill();
    }
    hub->cv.notify_all();
    for (auto& j : dropped) j.reply->set(fail_text(ErrorCode::busy, "OCR worker 响应通道被取消"));
}

}  // namespace qm::ocr
