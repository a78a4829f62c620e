#include "app/periodic.hpp"

#include <memory>

#include <boost/asio/steady_timer.hpp>

namespace qm::app {
namespace {

struct Ticker : std::enable_shared_from_this<Ticker> {
    Ticker(boost::asio::io_context& io, std::chrono::milliseconds period, std::function<void()> fn)
        : timer(io), period(period), fn(std::move(fn)) {}

    void arm(std::chrono::milliseconds delay) {
        timer.expires_after(delay);
        timer.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
            if (ec) return;
            self->fn();
            self->arm(self->period);
        });
    }

    boost::asio::steady_timer timer;
    std::chrono::milliseconds period;
    std::function<void()> fn;
};

}  // namespace

void run_every(boost::asio::io_context& io, std::chrono::milliseconds first, std::chrono::milliseconds period,
               std::function<void()> fn) {
    std::make_shared<Ticker>(io, period, std::move(fn))->arm(first);
}

}  // namespace qm::app
