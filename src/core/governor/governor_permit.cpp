#include "core/governor/governor_permit.hpp"

#include <future>
#include <memory>

#include <boost/asio/system_executor.hpp>

#include "core/governor/governor.hpp"

namespace qm::core {

void acquire_governor_permit() {
    auto& governor = core::governor();
    if (governor.try_acquire_permit()) return;
    // Shared: the completion may still be inside set_value when this thread wakes and returns.
    auto granted = std::make_shared<std::promise<void>>();
    auto taken = granted->get_future();
    governor.async_acquire_permit(boost::asio::system_executor(), [granted] { granted->set_value(); });
    taken.wait();
}

}  // namespace qm::core
