// path_debouncer: one report per path after a burst of file events. A path is ready once no
// event for it has come for the timeout (600 ms); its last event decides whether it is reported
// as changed or as removed, so a save by delete-and-create is one change. A lost-events mark or
// an unmount drops what it must (forget_under). Not thread-safe: one owner.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace qm::service {

inline constexpr std::chrono::milliseconds kWatchDebounce{600};

struct DebouncedPath {
    std::string path;
    bool removed = false;
    bool operator==(const DebouncedPath&) const = default;
};

class PathDebouncer {
public:
    using Clock = std::chrono::steady_clock;
    explicit PathDebouncer(std::chrono::milliseconds timeout = kWatchDebounce) : timeout_(timeout) {}

    void note(std::string path, bool removed, Clock::time_point now);
    // The paths quiet for the timeout at `now`, in path order; they leave the debouncer.
    std::vector<DebouncedPath> take_ready(Clock::time_point now);
    std::optional<Clock::time_point> next_deadline() const;
    // Drops what is pending for the path (a move away that turned out to be a rename).
    void forget(const std::string& path) { pending_.erase(path); }
    // Drops the pending removals of `dir` and below (an unmounted tree: nothing in it is gone).
    void forget_removals_under(std::string_view dir);
    std::size_t size() const { return pending_.size(); }

private:
    struct Entry {
        bool removed = false;
        Clock::time_point last;
    };
    std::chrono::milliseconds timeout_;
    std::unordered_map<std::string, Entry> pending_;
};

}  // namespace qm::service
