// folder_refreshes: the source-folder status refreshes after auto-indexer batches. A refresh walks
// the whole folder and looks for a thumbnail per photo (seconds for a large folder), and a card
// copied into it arrives as hundreds of batches: a refresh is run at once only when the folder has
// not been walked for a while (kMinRefreshGap, or ten times the last walk's own time when that is
// longer); otherwise it is folded into one trailing refresh, due when the gap has passed, that
// leaves the true counts after the burst. An error is recorded at once and replaces a folded
// refresh. Call on the batches' serial strand only; `run_later` must come back on that strand.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qm::service {

inline constexpr std::chrono::seconds kMinRefreshGap{10};

class FolderRefreshes {
public:
    using Clock = std::chrono::steady_clock;
    struct Deps {
        // Counts `dir` and records its status ("error" with the text when one is given).
        std::function<void(const std::string& dir, const std::optional<std::string>& error)> refresh;
        std::function<Clock::time_point()> now;
        std::function<void(Clock::duration delay, std::function<void()> job)> run_later;
        // Whether `dir` is still a source folder: one taken out of the library (its row removed
        // with its index) gets no row again from a refresh owed to it.
        std::function<bool(const std::string& dir)> in_library;
    };
    explicit FolderRefreshes(Deps deps) : deps_(std::move(deps)) {}
    FolderRefreshes(const FolderRefreshes&) = delete;
    FolderRefreshes& operator=(const FolderRefreshes&) = delete;

    void batch_done(const std::vector<std::string>& dirs);
    void batch_failed(const std::vector<std::string>& dirs, const std::string& error);

private:
    struct Folder {
        bool walked = false;
        Clock::time_point last_end{};
        Clock::duration cost{};
        bool folded = false;     // a "done" refresh is owed
        bool scheduled = false;  // its trailing run is waiting in run_later
    };
    Clock::duration gap(const Folder& f) const;
    void walk(const std::string& dir, Folder& f, const std::optional<std::string>& error);
    void trailing(const std::string& dir);

    Deps deps_;
    std::map<std::string, Folder> folders_;  // by the folder text the batch passed
};

}  // namespace qm::service
