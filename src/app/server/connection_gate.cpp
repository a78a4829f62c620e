/*
 * One epoll thread watches the waiting connections and passes each on once its request is in.
 * admit() registers a socket under a fresh id; run() reads what arrives, moves out the complete
 * ones, and closes those that ended, outgrew the head limit or ran out of time. `mutex` guards the
 * waiting table, both order lists and `stopping`, and is released before `ready` is called. A
 * socket closes when its unique_ptr is dropped, so an early return in admit() closes the
 * connection.
 */
#include "app/server/connection_gate.hpp"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <list>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace qm::app {
namespace {

using GateClock = std::chrono::steady_clock;

constexpr std::uint64_t kWakeId = 0;
// The longest the gate sleeps: deadlines are kept to this precision.
constexpr auto kGateTick = std::chrono::milliseconds(200);

}  // namespace

struct ConnectionGate::Impl {
    struct Waiting {
        std::unique_ptr<ClientConnection> connection;
        GateClock::time_point deadline;
        bool kept_alive = false;
        // The entry's position in its order list, so it can be erased without a search. List
        // iterators stay valid while other entries come and go.
        std::list<std::uint64_t>::iterator place;
    };

    Limits limits;
    Ready ready;
    int epoll_fd = -1;
    int wake_fd = -1;
    std::thread thread;

    std::mutex mutex;
    bool stopping = false;
    // Events carry these ids rather than descriptor numbers, which the system reuses: a late event
    // for a closed connection then finds no entry instead of a newer connection.
    std::uint64_t next_id = kWakeId + 1;
    std::unordered_map<std::uint64_t, Waiting> waiting;
    // Arrival order of each kind, which is also its deadline order.
    std::list<std::uint64_t> new_order, idle_order;

    ~Impl() {
        if (epoll_fd >= 0) ::close(epoll_fd);
        if (wake_fd >= 0) ::close(wake_fd);
    }

    std::list<std::uint64_t>& order_of(bool kept_alive) { return kept_alive ? idle_order : new_order; }

    // Takes a connection out of the watch; the caller keeps it or lets it close.
    std::unique_ptr<ClientConnection> take_locked(std::uint64_t id) {
        auto it = waiting.find(id);
        if (it == waiting.end()) return nullptr;
        // Moved out before the entry is erased, since erasing it would otherwise close the socket.
        auto connection = std::move(it->second.connection);
        ::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, connection->fd, nullptr);
        order_of(it->second.kept_alive).erase(it->second.place);
        waiting.erase(it);
        return connection;
    }

    void run() {
        std::vector<epoll_event> events(64);
        for (;;) {
            int timeout_ms = static_cast<int>(kGateTick.count());
            {
                std::lock_guard lock(mutex);
                if (stopping) return;
                const auto now = GateClock::now();
                for (const auto* order : {&new_order, &idle_order}) {
                    if (order->empty()) continue;
                    // Sleeps until the nearest deadline, at most one tick: fronts due in 120 ms
                    // and 3000 ms give 120, and an overdue one gives 0. The tick also bounds the
                    // delay for a connection admitted during the sleep.
                    const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                        waiting.at(order->front()).deadline - now);
                    timeout_ms = std::clamp(static_cast<int>(left.count()), 0, timeout_ms);
                }
            }
            const int n = ::epoll_wait(epoll_fd, events.data(), static_cast<int>(events.size()), timeout_ms);
            std::vector<std::unique_ptr<ClientConnection>> heads;
            {
                std::lock_guard lock(mutex);
                if (stopping) return;
                for (int i = 0; i < n; ++i) {
                    const std::uint64_t id = events[static_cast<std::size_t>(i)].data.u64;
                    // The wake counter need not be drained: stop() sets `stopping` before writing
                    // to it, so the check above has already ended the loop.
                    if (id == kWakeId) continue;
                    auto it = waiting.find(id);
                    // admit() may have evicted this connection between epoll_wait and the lock.
                    if (it == waiting.end()) continue;
                    ClientConnection& c = *it->second.connection;
                    const bool open = c.read_available(c.bytes_wanted(limits.max_head_bytes));
                    // Tested before `open`, so a client that sends its request and then closes its
                    // sending side is still handed on.
                    if (c.holds_request(limits.max_held_body)) heads.push_back(take_locked(id));
                    else if (!open || (!c.holds_head() && c.unread().size() > limits.max_head_bytes)) take_locked(id);
                }
                // Deadlines are checked after the reads, so a request completed by this round's
                // bytes is not closed as late.
                const auto now = GateClock::now();
                for (auto* order : {&new_order, &idle_order}) {
                    while (!order->empty() && waiting.at(order->front()).deadline <= now) take_locked(order->front());
                }
            }
            for (auto& c : heads) ready(std::move(c));
        }
    }
};

ConnectionGate::ConnectionGate(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ConnectionGate::~ConnectionGate() { stop(); }

Result<std::unique_ptr<ConnectionGate>> ConnectionGate::start(Limits limits, Ready ready) {
    auto impl = std::make_unique<Impl>();
    impl->limits = limits;
    impl->ready = std::move(ready);
    impl->epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
    impl->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (impl->epoll_fd < 0 || impl->wake_fd < 0) return fail("[Server] cannot watch connections: errno {}", errno);
    epoll_event wake{};
    wake.events = EPOLLIN;
    wake.data.u64 = kWakeId;
    if (::epoll_ctl(impl->epoll_fd, EPOLL_CTL_ADD, impl->wake_fd, &wake) != 0)
        return fail("[Server] cannot watch connections: errno {}", errno);
    // The Impl stays at this address when its unique_ptr moves into the gate, so the thread can
    // use the raw pointer.
    Impl* raw = impl.get();
    impl->thread = std::thread([raw] { raw->run(); });
    return std::unique_ptr<ConnectionGate>(new ConnectionGate(std::move(impl)));
}

void ConnectionGate::admit(std::unique_ptr<ClientConnection> connection) {
    // Bytes already in the buffer raise no epoll event, so a whole pipelined request must be
    // passed on here.
    if (connection->holds_request(impl_->limits.max_held_body)) {
        {
            std::lock_guard lock(impl_->mutex);
            if (impl_->stopping) return;
        }
        impl_->ready(std::move(connection));
        return;
    }
    // Declared before the lock so that it is destroyed after it: the evicted socket is closed with
    // the mutex released.
    std::unique_ptr<ClientConnection> evicted;
    std::lock_guard lock(impl_->mutex);
    if (impl_->stopping) return;
    const bool kept_alive = connection->trusted;
    const auto id = impl_->next_id++;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.u64 = id;
    if (::epoll_ctl(impl_->epoll_fd, EPOLL_CTL_ADD, connection->fd, &ev) != 0) return;
    auto& order = impl_->order_of(kept_alive);
    order.push_back(id);
    const auto wait = kept_alive ? impl_->limits.idle_limit : impl_->limits.head_deadline;
    impl_->waiting.emplace(id, Impl::Waiting{std::move(connection), GateClock::now() + wait, kept_alive,
                                             std::prev(order.end())});
    const std::size_t cap = kept_alive ? impl_->limits.max_idle : impl_->limits.max_new;
    // Checked after adding: with `max_idle` 64, the 65th kept-alive connection closes the oldest
    // one.
    if (order.size() > cap) evicted = impl_->take_locked(order.front());
}

void ConnectionGate::stop() {
    if (!impl_) return;
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->stopping) return;
        impl_->stopping = true;
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto w = ::write(impl_->wake_fd, &one, sizeof one);
    // Joined without the mutex, which run() needs in order to see `stopping` and return.
    if (impl_->thread.joinable()) impl_->thread.join();
    std::lock_guard lock(impl_->mutex);
    while (!impl_->waiting.empty()) impl_->take_locked(impl_->waiting.begin()->first);
}

}  // namespace qm::app
