/*
 * Runs a function repeatedly on an Asio loop, or on a thread pool with the loop keeping time. Each
 * wait starts only after the previous run has ended, so runs of one ticker never overlap and the
 * period is a pause, not a fixed rate.
 */
#include "app/periodic.hpp"

#include <memory>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

namespace qm::app {
namespace {

struct Ticker : std::enable_shared_from_this<Ticker> {
    Ticker(boost::asio::io_context& io, boost::asio::thread_pool* pool, std::chrono::milliseconds period,
           std::function<void()> fn)
        : timer(io), pool(pool), period(period), fn(std::move(fn)) {}

    void arm(std::chrono::milliseconds delay) {
        timer.expires_after(delay);
        // The handler's shared pointer keeps the ticker alive between runs, as nobody else owns
        // it. When the wait ends with an error, nothing is armed again and the ticker is freed.
        timer.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
            if (ec) return;
            if (self->pool == nullptr) {
                self->fn();
                self->arm(self->period);
                return;
            }
            boost::asio::post(*self->pool, [self] {
                self->fn();
                // The timer is only touched on the loop's threads.
                boost::asio::post(self->timer.get_executor(), [self] { self->arm(self->period); });
            });
        });
    }

    boost::asio::steady_timer timer;
    boost::asio::thread_pool* pool;  // null: `fn` runs on the loop
    std::chrono::milliseconds period;
    std::function<void()> fn;
};

}  // namespace

void run_every(boost::asio::io_context& io, std::chrono::milliseconds first, std::chrono::milliseconds period,
               std::function<void()> fn) {
    std::make_shared<Ticker>(io, nullptr, period, std::move(fn))->arm(first);
}

void run_every_on(boost::asio::io_context& io, boost::asio::thread_pool& pool, std::chrono::milliseconds first,
                  std::chrono::milliseconds period, std::function<void()> fn) {
    // Only the pool's address is kept, so the pool must outlive the ticker.
    std::make_shared<Ticker>(io, &pool, period, std::move(fn))->arm(first);
}

}  // namespace qm::app
