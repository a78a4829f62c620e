/*
 * Each change is a lambda run by core::edit_config on the loaded config, answering whether it
 * altered anything. Old failures are dropped when a new one is recorded or the list is asked for,
 * not by a timer. The probe marker is set before a probe and cleared after it; one still present
 * at the next start is turned into a failure.
 */
#include "ml/runtime/ep_bookkeeping.hpp"

#include <algorithm>
#include <chrono>

#include "core/log/logger.hpp"

namespace qm::ml {
namespace {

constexpr std::string_view kLog = "quillmere_lib::core::config";

// The limit itself counts as expired: with now = 1,000,000, an entry at 395,200 has age 604,800
// and goes, while one at 395,201 stays.
bool expired(const FailedEp& e, std::uint64_t now) {
    // The subtraction is unsigned, so without the test a clock set back would wrap to a huge age
    // and expire the entry at once.
    const std::uint64_t age = now > e.at ? now - e.at : 0;  // a future `at` is age 0
    return age >= kFailedEpLifetimeSecs;
}

// Drops expired entries (and, when given, every entry of `name`); answers whether any went.
bool prune(std::vector<FailedEp>& list, std::uint64_t now, const std::string* name = nullptr) {
    const auto before = list.size();
    std::erase_if(list, [&](const FailedEp& e) { return expired(e, now) || (name != nullptr && e.ep == *name); });
    return list.size() != before;
}

void record_failure(AppConfig& c, const std::string& name, std::uint64_t now) {
    // Earlier entries of the same name go first, which leaves one entry for it and restarts its
    // seven days.
    prune(c.failed_eps, now, &name);
    c.failed_eps.push_back(FailedEp{name, now});
}

void edit(const std::function<bool(AppConfig&)>& change, const fs::path& dir) { (void)core::edit_config(change, dir); }

}  // namespace

std::uint64_t unix_now_secs() {
    const auto secs =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // A negative count cast to unsigned would be enormous and make stored failures look expired.
    return secs > 0 ? static_cast<std::uint64_t>(secs) : 0;
}

void set_cached_ep(const std::string& name, const fs::path& dir) {
    edit(
        [&](AppConfig& c) {
            c.cached_ep = name;
            return true;
        },
        dir);
}

void clear_cached_ep(const fs::path& dir) {
    edit(
        [](AppConfig& c) {
            // False reports an unchanged config when there is nothing to clear; the other setters
            // and clearers that test first do the same.
            if (!c.cached_ep) return false;
            c.cached_ep.reset();
            return true;
        },
        dir);
}

void set_ep_probed(const fs::path& dir) {
    edit(
        [](AppConfig& c) {
            if (c.ep_probed) return false;
            c.ep_probed = true;
            return true;
        },
        dir);
}

void mark_ep_failed(const std::string& name, const fs::path& dir) { mark_ep_failed_at(name, unix_now_secs(), dir); }

void mark_ep_failed_at(const std::string& name, std::uint64_t now, const fs::path& dir) {
    // The CPU is what the engine falls back to, so it must not enter the list of failed providers.
    if (name == "cpu") return;
    edit(
        [&](AppConfig& c) {
            record_failure(c, name, now);
            return true;
        },
        dir);
}

void reset_failed_ep(const std::string& name, const fs::path& dir) {
    edit(
        [&](AppConfig& c) {
            const auto before = c.failed_eps.size();
            // Removes the name whatever its age; expired entries of other providers stay, as
            // nothing is pruned here.
            std::erase_if(c.failed_eps, [&](const FailedEp& e) { return e.ep == name; });
            return c.failed_eps.size() != before;
        },
        dir);
}

std::vector<FailedEp> active_failed_eps(const fs::path& dir) { return active_failed_eps_at(unix_now_secs(), dir); }

std::vector<FailedEp> active_failed_eps_at(std::uint64_t now, const fs::path& dir) {
    // A failed save still answers the list that was read; an unreadable file answers none.
    std::vector<FailedEp> active;
    (void)core::edit_config(
        [&](AppConfig& c) {
            const bool changed = prune(c.failed_eps, now);
            // Copied after pruning and inside the callback, so the caller gets the current
            // failures whether or not the save succeeds.
            active = c.failed_eps;
            return changed;
        },
        dir);
    return active;
}

void set_ep_probe_in_progress(const std::string& name, const fs::path& dir) {
    edit(
        [&](AppConfig& c) {
            // Overwrites an earlier marker, so one provider at most is marked. It has to be
            // written before the probe starts, since after a crash the file is the only trace.
            c.ep_probe_in_progress = name;
            return true;
        },
        dir);
}

void clear_ep_probe_in_progress(const fs::path& dir) {
    edit(
        [](AppConfig& c) {
            if (!c.ep_probe_in_progress) return false;
            c.ep_probe_in_progress.reset();
            return true;
        },
        dir);
}

void recover_interrupted_ep_probe(const fs::path& dir) { recover_interrupted_ep_probe_at(unix_now_secs(), dir); }

void recover_interrupted_ep_probe_at(std::uint64_t now, const fs::path& dir) {
    edit(
        [&](AppConfig& c) {
            if (!c.ep_probe_in_progress) return false;
            const std::string name = *c.ep_probe_in_progress;
            log::warn(kLog, "[Config] Last session crashed while probing EP '{}', marking it as failed", name);
            // The failure and the cleared marker belong to one edit, so the marker is not lost
            // without its failure. A marker naming "cpu" is cleared without being recorded.
            if (name != "cpu") record_failure(c, name, now);
            c.ep_probe_in_progress.reset();
            return true;
        },
        dir);
}

}  // namespace qm::ml
