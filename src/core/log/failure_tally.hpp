// failure_tally: a failure that repeats photo after photo, told once. A batch that meets the
// same failure for thousands of photos (a drive unplugged, a folder gone) counts each kind of
// failure (its level and its text without the photo) with the first few paths, and flush()
// logs one line a kind: "<head> <count> 张: <text>（前 3 张: a, b, c）". Kinds beyond the
// first 16 are counted under one "其他" line, so a batch of distinct errors stays bounded too.
// Safe from any thread; flush from the batch's own thread when the batch is over.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/log/log_filter.hpp"

namespace qm::log {

class FailureTally {
public:
    // `target` is the log target; `head` opens every line ("[ColorSearch] 计算主色失败").
    FailureTally(std::string_view target, std::string_view head);
    FailureTally(const FailureTally&) = delete;
    FailureTally& operator=(const FailureTally&) = delete;

    void add(Level level, std::string_view what, std::string_view path);
    std::size_t count() const;  // failures added since the last flush

    struct Summary {
        Level level;
        std::string text;
        bool operator==(const Summary&) const = default;
    };
    // The lines flush() would log, in the order their kinds first came.
    std::vector<Summary> summary() const;
    // Logs summary() and empties the tally.
    void flush();

    static constexpr std::size_t kFirstPaths = 3;
    static constexpr std::size_t kKinds = 16;

private:
    struct Kind {
        Level level;
        std::string what;
        std::size_t count = 0;
        std::vector<std::string> first;
    };
    static std::vector<Summary> lines_of(std::string_view head, const std::vector<Kind>& kinds);

    std::string target_, head_;
    mutable std::mutex mutex_;
    std::vector<Kind> kinds_;  // at most kKinds, then one for the rest
    std::size_t count_ = 0;
};

}  // namespace qm::log
