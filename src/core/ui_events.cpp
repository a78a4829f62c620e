#include "core/ui_events.hpp"
#include "core/written_event.hpp"

#include <map>
#include <mutex>
#include <vector>

namespace qm::ui_events {
namespace {

struct Registry {
    std::mutex mutex;
    std::uint64_t next_id = 1;
    std::map<std::uint64_t, std::shared_ptr<Listener>> listeners;
};

Registry& registry() {
    static Registry r;
    return r;
}

void deliver(const Event& event) {
    std::vector<std::shared_ptr<Listener>> targets;
    {
        auto& r = registry();
        std::lock_guard lock(r.mutex);
        targets.reserve(r.listeners.size());
        for (auto& [id, l] : r.listeners) targets.push_back(l);
    }
    for (auto& l : targets) (*l)(event);
}

}  // namespace

void emit(std::string_view name, const nlohmann::json& payload) {
    deliver(Event{std::string(name), payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)});
}

void emit_written(std::string_view name, const json::Text& payload) { deliver(Event{std::string(name), payload.str()}); }

std::uint64_t subscribe(Listener listener) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    const auto id = r.next_id++;
    r.listeners.emplace(id, std::make_shared<Listener>(std::move(listener)));
    return id;
}

void unsubscribe(std::uint64_t id) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.listeners.erase(id);
}

}  // namespace qm::ui_events
