/*
 * Routes replies from the worker's output to the requests waiting for them. The reader loop
 * decodes each line and takes the matching slot out of the pending map, so a slot gets at most one
 * reply. When the loop ends it kills the child and closes the slots that are left.
 */
#include "ml/worker/clip_worker_link.hpp"

#include <pthread.h>

#include <string>

#include "core/log/logger.hpp"
#include "records/json_writer.hpp"

namespace qm::ml {
namespace {

constexpr std::string_view kLog = "quillmere_lib::ml::clip_worker_pool";

}  // namespace

// The exchange makes one caller alone see true, however many threads kill the same worker.
bool ClipWorkerCore::kill() {
    child.kill();
    child.wait();
    return alive.exchange(false);
}

bool ClipWorkerCore::add_pending(std::uint64_t id, std::shared_ptr<ClipReplySlot> slot) {
    std::lock_guard lock(pending_mu);
    if (closed) return false;
    pending.emplace(id, std::move(slot));
    return true;
}

bool ClipWorkerCore::has_pending() {
    std::lock_guard lock(pending_mu);
    return !pending.empty();
}

void ClipWorkerCore::remove_pending(std::uint64_t id) {
    std::lock_guard lock(pending_mu);
    pending.erase(id);
}

std::shared_ptr<ClipReplySlot> ClipWorkerCore::take_pending(std::uint64_t id) {
    std::lock_guard lock(pending_mu);
    auto it = pending.find(id);
    if (it == pending.end()) return nullptr;
    auto slot = std::move(it->second);
    pending.erase(it);
    return slot;
}

// The flag and the swap share one lock: a racing add_pending either lands in the swapped map and
// is closed here, or gets false. Slots are closed after unlocking, so their mutexes are not taken
// under pending_mu.
void ClipWorkerCore::close_pending() {
    std::unordered_map<std::uint64_t, std::shared_ptr<ClipReplySlot>> waiting;
    {
        std::lock_guard lock(pending_mu);
        closed = true;
        waiting.swap(pending);
    }
    for (auto& [id, slot] : waiting) slot->close();
}

void read_clip_replies(std::shared_ptr<ClipWorkerCore> core, platform::LineReader reader) {
    ::pthread_setname_np(::pthread_self(), "clip-worker-rd");
    std::string line;
    while (true) {
        auto r = reader.read_line(line);
        if (!r || *r != platform::LineReader::Status::line) break;
        if (!json::is_valid_utf8(line)) break;
        auto reply = decode_clip_response(line);
        if (!reply) {
            log::error(kLog, "[ClipWorkerPool] 响应解析失败: {}（协议错乱，杀 worker）", reply.error().message);
            break;
        }
        auto slot = core->take_pending(reply->id);
        if (!slot) {
            log::warn(kLog, "[ClipWorkerPool] 收到无主响应 id={}（对应请求已超时注销）", reply->id);
            continue;
        }
        slot->deliver(std::move(*reply));
    }
    core->kill();
    core->close_pending();
}

}  // namespace qm::ml
