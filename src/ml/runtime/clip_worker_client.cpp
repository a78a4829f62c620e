/*
 * Keeps one worker client in a mutex-guarded slot and hands out shared references, so a client in
 * use survives the installation of another.
 */
#include "ml/runtime/clip_worker_client.hpp"

#include <mutex>

namespace qm::ml {
namespace {

struct Slot {
    std::mutex lock;
    std::shared_ptr<ClipWorkerClient> client;
};
Slot& slot() {
    static auto* s = new Slot;  // never freed: callers may run during static destruction
    return *s;
}

}  // namespace

void install_clip_worker_client(std::shared_ptr<ClipWorkerClient> client) {
    std::lock_guard lock(slot().lock);
    slot().client = std::move(client);
}

std::shared_ptr<ClipWorkerClient> installed_clip_worker_client() {
    std::lock_guard lock(slot().lock);
    return slot().client;
}

std::size_t worker_reported_batch() {
    // Holds its own reference with the slot's lock released, so a slow worker_batch() blocks no
    // other user of the slot.
    auto client = installed_clip_worker_client();
    return client ? client->worker_batch() : 0;
}

}  // namespace qm::ml
