/*
 * Runs photo readings on detached threads and hands their results to one consuming loop through a
 * shared queue. Flight::fill starts threads up to the concurrency target, each thread pushes one
 * PhotoRead, and next_done waits for the next to arrive. The consumer lowers in_flight for each
 * result it takes and calls fill again, so a freed slot goes to the next path.
 */
#include "service/ocr/ocr_photo_flight.hpp"

#include <pthread.h>

#include <algorithm>
#include <thread>

#include "core/governor/governor.hpp"
#include "core/log/logger.hpp"
#include "ocr/ocr_hub.hpp"
#include "ocr/ocr_worker_pool.hpp"
#include "service/ocr/ocr_backfill_parts.hpp"

namespace qm::service::ocr_parts {
namespace {

constexpr const char* kLog = "quillmere_lib::service::ocr_search";

void start_photo(const std::shared_ptr<Completions>& done, std::string path, std::chrono::milliseconds limit) {
    ++switches().photo_threads;
    std::thread([done, path = std::move(path), limit]() mutable {
        ::pthread_setname_np(::pthread_self(), "ocr-photo");
        Result<std::vector<TextLine>> lines = fail_text(ErrorCode::busy, "OCR 任务被取消: unknown");
        {
            core::ActiveWorkerScope working;
            try {
                lines = ocr::text_recogniser().recognise(path, limit);
                // The pool gave up at the photo's limit (cancelled); every other text passes on.
                if (!lines && lines.error().code == ErrorCode::cancelled) {
                    lines = fail(ErrorCode::cancelled, "OCR 超时（>{}s）", limit.count() / 1000.0);
                }
            } catch (const std::exception& e) {
                lines = fail(ErrorCode::busy, "OCR 任务被取消: {}", e.what());
            }
        }
        done->push({std::move(path), std::move(lines)});
        // Lowered only after the push, so a count of zero means no thread still has a result to
        // deliver.
        --switches().photo_threads;
    }).detach();
}

}  // namespace

void Completions::push(PhotoRead item) {
    {
        std::lock_guard lock(mu);
        items.push_back(std::move(item));
    }
    cv.notify_one();
}

std::optional<PhotoRead> Completions::pop_for(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu);
    // The predicate also catches an item pushed before the wait began, and ignores spurious
    // wake-ups.
    if (!cv.wait_for(lock, limit, [&] { return !items.empty(); })) return std::nullopt;
    PhotoRead i = std::move(items.front());
    items.pop_front();
    return i;
}

void Flight::fill() {
    const std::size_t target = ocr::ocr_concurrency_target();
    // The target is read afresh on each call; a lowered one stops no running photo, it only holds
    // back new ones.
    while (!cancelled && next < paths.size() && in_flight < target) {
        start_photo(done, paths[next++], limits.photo_timeout);
        ++in_flight;
    }
}

std::optional<PhotoRead> next_done(Flight& f) {
    std::optional<PhotoRead> item;
    const auto stall_until = std::chrono::steady_clock::now() + f.limits.stall;
    std::optional<std::chrono::steady_clock::time_point> exit_until;
    while (!item) {
        auto now = std::chrono::steady_clock::now();
        // Set once: moving it on each pass would keep the second from running out.
        if (exiting() && !exit_until) exit_until = now + std::chrono::seconds(1);
        const auto until = exit_until ? std::min(stall_until, *exit_until) : stall_until;
        if (now >= until) break;
        // The cast drops fractions, so 0.4 ms left would become a wait of 0 and spin; the added
        // millisecond makes it 1.
        item = f.done->pop_for(std::min<std::chrono::milliseconds>(
            std::chrono::milliseconds(200),
            std::chrono::duration_cast<std::chrono::milliseconds>(until - now) + std::chrono::milliseconds(1)));
    }
    if (!item && !exiting()) {
        log::warn(kLog, "[OcrSearch] OCR 停滞看门狗触发（>{}s 无任务完成），强制结束本批 backfill（在飞任务线程将泄漏，待其自然结束）",
                  f.limits.stall.count() / 1000.0);
    }
    if (!item) f.stopped = true;
    return item;
}

}  // namespace qm::service::ocr_parts
