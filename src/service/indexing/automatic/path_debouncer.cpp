/*
 * Keeps one entry per path with its latest event, and hands it over once the path has been quiet
 * for the timeout; the owner notes events, sleeps until the next deadline and then takes what is
 * ready.
 */
#include "service/indexing/automatic/path_debouncer.hpp"

#include <algorithm>

namespace qm::service {

void PathDebouncer::note(std::string path, bool removed, Clock::time_point now) {
    // Each event restarts the wait: removed at 0 ms, then changed at 400 ms, is ready at 1000 ms
    // as changed.
    auto& e = pending_[std::move(path)];
    e.removed = removed;
    e.last = now;
}

std::vector<DebouncedPath> PathDebouncer::take_ready(Clock::time_point now) {
    std::vector<DebouncedPath> out;
    for (auto it = pending_.begin(); it != pending_.end();) {
        // Inclusive, so a caller waking exactly at `next_deadline` gets the path.
        if (now - it->second.last >= timeout_) {
            out.push_back({it->first, it->second.removed});
            it = pending_.erase(it);
        } else {
            ++it;
        }
    }
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
    return out;
}

std::optional<PathDebouncer::Clock::time_point> PathDebouncer::next_deadline() const {
    std::optional<Clock::time_point> next;
    for (const auto& [path, e] : pending_)
        if (!next || e.last + timeout_ < *next) next = e.last + timeout_;
    return next;
}

void PathDebouncer::forget_removals_under(std::string_view dir) {
    while (!dir.empty() && dir.back() == '/') dir.remove_suffix(1);
    for (auto it = pending_.begin(); it != pending_.end();) {
        const std::string_view p = it->first;
        // The '/' test keeps /a/bc out when `dir` is /a/b.
        const bool under = p == dir || (p.starts_with(dir) && p.size() > dir.size() && p[dir.size()] == '/');
        if (under && it->second.removed) it = pending_.erase(it);
        else ++it;
    }
}

}  // namespace qm::service
