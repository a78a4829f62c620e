/*
 * Groups failures by level and text under a mutex and turns each group into one log line.
 * summary() and flush() both build their text with lines_of(), so they agree on the wording.
 */
#include "core/log/failure_tally.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/log/logger.hpp"

namespace qm::log {
namespace {

constexpr std::string_view kOther = "其他错误";

}  // namespace

FailureTally::FailureTally(std::string_view target, std::string_view head) : target_(target), head_(head) {}

void FailureTally::add(Level level, std::string_view what, std::string_view path) {
    std::lock_guard lock(mutex_);
    ++count_;
    // A linear search is enough, as the list never grows past 17 entries.
    auto it = std::find_if(kinds_.begin(), kinds_.end(),
                           [&](const Kind& k) { return k.level == level && k.what == what; });
    if (it == kinds_.end()) {
        if (kinds_.size() < kKinds) {
            it = kinds_.insert(kinds_.end(), Kind{level, std::string(what), 0, {}});
        } else {
            // The 17th distinct kind appends the shared entry. From then on the size is 17, so
            // later new kinds skip the append and use that last entry.
            if (kinds_.size() == kKinds) kinds_.push_back(Kind{level, std::string(kOther), 0, {}});
            it = kinds_.end() - 1;
            it->level = std::min(it->level, level);  // the most severe of the rest
        }
    }
    ++it->count;
    if (it->first.size() < kFirstPaths) it->first.emplace_back(path);
}

std::size_t FailureTally::count() const {
    std::lock_guard lock(mutex_);
    return count_;
}

std::vector<FailureTally::Summary> FailureTally::lines_of(std::string_view head, const std::vector<Kind>& kinds) {
    std::vector<Summary> out;
    out.reserve(kinds.size());
    for (const auto& k : kinds) {
        // The prefix appears only when paths were left out: 5 failures list the first 3 with it, 2
        // failures list both without it.
        const std::string_view some = k.count > k.first.size() ? "前 " : "";
        out.push_back({k.level, fmt::format("{} {} 张: {}（{}{} 张: {}）", head, k.count, k.what, some, k.first.size(),
                                            fmt::join(k.first, ", "))});
    }
    return out;
}

std::vector<FailureTally::Summary> FailureTally::summary() const {
    std::lock_guard lock(mutex_);
    return lines_of(head_, kinds_);
}

void FailureTally::flush() {
    std::vector<Kind> taken;
    {
        // Only the swap happens under the lock. Other threads can add while the lines are written,
        // and those failures count towards the next flush.
        std::lock_guard lock(mutex_);
        taken.swap(kinds_);
        count_ = 0;
    }
    for (const auto& line : lines_of(head_, taken))
        if (enabled(target_, line.level)) write(target_, line.level, line.text);
}

}  // namespace qm::log
