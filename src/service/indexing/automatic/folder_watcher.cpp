#include "service/indexing/automatic/folder_watcher.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>

#include "core/log/logger.hpp"
#include "core/path_rules.hpp"
#include "platform/inotify_watch.hpp"
#include "service/indexing/automatic/path_debouncer.hpp"
#include "service/library/scope/photo_scope.hpp"

namespace qm::service {

namespace {
constexpr std::string_view kLog = "quillmere_lib::core::auto_indexer";
}

std::set<std::string> collect_excluded_dirs(const std::vector<std::string>& folders, const ExcludedSubdirs& excluded) {
    std::set<std::string> out;
    for (const auto& f : folders) out.merge(core::excluded_subdirs_for(excluded, f));
    return out;
}

bool passes_watch_tests(const std::string& path, const std::set<std::string>& excluded) {
    if (!is_photo_extension(path)) return false;
    const std::string key = core::normalize_path(path);
    if (core::is_excluded(excluded, key) || is_own_data_path(key)) return false;
    if (core::is_system_folder_path(path)) return false;
    // Judged as the walk judges an entry: a folder (links followed) is walked, never collected.
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) return false;
    return has_photo_size(path);
}

class FolderWatcher {
public:
    FolderWatcher(std::set<std::string> excluded, WatchSinks sinks, const WatchOptions& options)
        : excluded_(std::move(excluded)),
          sinks_(std::move(sinks)),
          rescan_every_(options.rescan_every),
          remount_every_(options.remount_every),
          drive_back_(options.drive_back) {
        if (!drive_back_)
            drive_back_ = [](const std::string& folder) { return volume_reachable(folder, system_volume_rule()); };
    }

    ~FolderWatcher() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        cv_.notify_all();
        if (thread_.joinable()) thread_.join();
        watch_.reset();  // after the thread: it watches a drive that came back through it
    }

    void event(platform::FsEvent e) {
        using K = platform::FsEventKind;
        switch (e.kind) {
            case K::error:
                log::warn(kLog, "[AutoIndexer] Watcher error: {}: {}", e.path, e.detail);
                return;
            case K::overflow: {
                log::warn(kLog, "[AutoIndexer] Watcher error: {}", "event queue overflowed, events were lost");
                if (sinks_.overflow) sinks_.overflow();
                return;
            }
            case K::unwatched: {
                std::lock_guard lock(mutex_);
                if (unwatched_++ == 0) {
                    log::warn(kLog,
                              "[AutoIndexer] Watch limit reached (raise fs.inotify.max_user_watches): {} and later "
                              "folders are not watched; a reconcile scan every {} s finds their changes",
                              e.path, std::chrono::duration_cast<std::chrono::seconds>(rescan_every_).count());
                    rescan_at_ = PathDebouncer::Clock::now() + rescan_every_;
                }
                break;
            }
            case K::unmounted: {
                log::info(kLog, "[AutoIndexer] 卷已卸载，不清理其中的照片: {}", e.path);
                std::lock_guard lock(mutex_);
                debouncer_.forget_removals_under(e.path);
                unmounted_.insert(e.path);
                if (!remount_at_) remount_at_ = PathDebouncer::Clock::now() + remount_every_;
                break;
            }
            case K::removed:
                if (e.cookie != 0) {
                    // Held for its other half; a file's removal also waits in the debouncer.
                    std::lock_guard lock(mutex_);
                    const auto now = PathDebouncer::Clock::now();
                    moved_away_[e.cookie] = {e.path, e.folder, now + kWatchDebounce};
                    if (!e.folder) debouncer_.note(std::move(e.path), true, now);
                    break;
                }
                if (e.folder) {
                    // Its photos had no events of their own (a move away, or a tree whose files
                    // went before the watch saw them): the reconcile finds the rows whose files
                    // are gone.
                    if (sinks_.overflow) sinks_.overflow();
                    return;
                }
                [[fallthrough]];
            case K::changed: {
                std::lock_guard lock(mutex_);
                if (e.cookie != 0) {
                    if (auto away = moved_away_.extract(e.cookie)) {
                        if (!away.mapped().folder) debouncer_.forget(away.mapped().path);
                        moves_.push_back({std::move(away.mapped().path), std::move(e.path), e.folder});
                        break;
                    }
                }
                if (e.folder) return;  // moved in from outside: the walk reports its files
                debouncer_.note(std::move(e.path), e.kind == K::removed, PathDebouncer::Clock::now());
                break;
            }
        }
        cv_.notify_all();
    }

    void run() {
        std::unique_lock lock(mutex_);
        while (!stop_) {
            auto next = moves_.empty() ? debouncer_.next_deadline() : PathDebouncer::Clock::now();
            for (const auto& [cookie, away] : moved_away_)
                if (!next || away.until < *next) next = away.until;
            if (!held_.empty()) {
                const auto release = held_.front().second + kHeldAtMost;
                if (!next || release < *next) next = release;
            }
            for (const auto& at : {rescan_at_, remount_at_})
                if (at && (!next || *at < *next)) next = at;
            if (next) cv_.wait_until(lock, *next);
            else cv_.wait(lock);
            if (stop_) break;
            const auto now = PathDebouncer::Clock::now();
            auto moves = std::exchange(moves_, {});
            std::vector<std::string> folders_gone;  // moved away, and their other half never came
            std::erase_if(moved_away_, [&](const auto& entry) {
                if (now < entry.second.until) return false;
                if (entry.second.folder) folders_gone.push_back(entry.second.path);
                return true;
            });
            const bool folder_awaited =
                std::any_of(moved_away_.begin(), moved_away_.end(), [](const auto& e) { return e.second.folder; });
            auto ready = debouncer_.take_ready(now);
            const bool rescan = rescan_at_ && now >= *rescan_at_;
            if (rescan) rescan_at_ = now + rescan_every_;
            const bool remount = remount_at_ && now >= *remount_at_;
            if (remount) remount_at_.reset();
            const auto unmounted = unmounted_;
            delivering_ = true;
            lock.unlock();
            for (auto& m : moves) deliver_move(std::move(m));
            hold_arrivals(ready, now);
            if (!folders_gone.empty()) follow_unpaired(folders_gone, now);
            for (auto& p : ready) deliver_removal(std::move(p), unmounted);  // the changed ones are held
            release_held(folder_awaited, now);
            if (rescan && sinks_.overflow) sinks_.overflow();
            if (remount) watch_drives_back(unmounted);
            lock.lock();
            delivering_ = false;
            holding_ = !held_.empty();
            settled_cv_.notify_all();
        }
    }

    void wait_settled(std::chrono::milliseconds at_most) {
        // Events the watch has read but not handed over yet come within a debounce window.
        std::this_thread::sleep_for(kWatchDebounce);
        std::unique_lock lock(mutex_);
        settled_cv_.wait_for(lock, at_most, [this] {
            const bool folder_awaited =
                std::any_of(moved_away_.begin(), moved_away_.end(), [](const auto& e) { return e.second.folder; });
            return stop_ || (!folder_awaited && moves_.empty() && !delivering_ && !holding_);
        });
    }

    std::unique_ptr<platform::InotifyWatch> watch_;
    std::thread thread_;

private:
    // inotify dropped the watches of an unmounted tree and a drive mounted again at its path sends
    // no event: the topmost unmounted folders (each of the drive's watched folders reported its
    // unmount) are watched anew once their drive is back, and the reconcile finds what changed.
    void watch_drives_back(const std::set<std::string>& unmounted) {
        std::set<std::string> keys;
        for (const auto& folder : unmounted) keys.insert(core::normalize_path(folder));
        const auto below_another = [&](std::string key) {
            for (auto slash = key.rfind('/'); slash != std::string::npos && slash > 0; slash = key.rfind('/')) {
                key.resize(slash);
                if (keys.contains(key)) return true;
            }
            return false;
        };
        std::vector<std::string> back;
        for (const auto& folder : unmounted) {
            if (below_another(core::normalize_path(folder)) || !drive_back_(folder)) continue;
            // At the watch limit its `unwatched` event starts the rescans that find its changes.
            if (auto r = watch_->add_tree(folder); !r && r.error().code != ErrorCode::busy) {
                log::warn(kLog, "[AutoIndexer] Failed to watch {}: {}", folder, r.error().message);
                continue;
            }
            log::info(kLog, "[AutoIndexer] Volume is back, watching again: {}", folder);
            back.push_back(folder);
        }
        {
            std::lock_guard lock(mutex_);
            std::erase_if(unmounted_, [&](const std::string& u) {
                return std::any_of(back.begin(), back.end(), [&](const std::string& b) { return core::path_within(u, b); });
            });
            if (!unmounted_.empty() && !remount_at_) remount_at_ = PathDebouncer::Clock::now() + remount_every_;
        }
        if (!back.empty() && sinks_.overflow) sinks_.overflow();
    }

    struct Move {
        std::string from;
        std::string to;
        bool folder = false;
    };
    struct MovedAway {
        std::string path;
        bool folder = false;
        PathDebouncer::Clock::time_point until;  // its other half comes by then, or never
    };

    bool folder_passes(const std::string& folder) const {
        const std::string key = core::normalize_path(folder);
        return !core::is_excluded(excluded_, key) && !is_own_data_path(key) && !core::is_system_folder_path(folder);
    }

    void deliver_move(Move m) {
        if (m.folder) {
            if (folder_passes(m.to) && sinks_.moved && sinks_.moved(m.from, m.to, true)) return;
            if (sinks_.overflow) sinks_.overflow();
            return;
        }
        const bool kept = passes_watch_tests(m.to, excluded_) && sinks_.moved && sinks_.moved(m.from, m.to, false);
        if (kept) return;
        if (is_photo_extension(m.from) && sinks_.removed) sinks_.removed(std::move(m.from));
        std::lock_guard lock(mutex_);
        debouncer_.note(std::move(m.to), false, PathDebouncer::Clock::now());
    }

    // A folder moved into a folder made just before it lands where no watch is yet: its move has
    // no other half, and its photos arrive as files of their own (the new folder's walk reports
    // them). Arrivals wait while a folder's move away awaits its other half (kHeldAtMost at most),
    // so that the library finds its photos among them before they are indexed as new.
    static constexpr auto kHeldAtMost = std::chrono::seconds(2);
    static constexpr auto kArrivalsKept = std::chrono::seconds(4);  // delivered, still looked among

    void hold_arrivals(std::vector<DebouncedPath>& ready, PathDebouncer::Clock::time_point now) {
        std::erase_if(ready, [&](DebouncedPath& p) {
            if (p.removed) return false;
            if (passes_watch_tests(p.path, excluded_)) held_.emplace_back(std::move(p.path), now);
            return true;
        });
    }

    void follow_unpaired(const std::vector<std::string>& folders, PathDebouncer::Clock::time_point now) {
        while (!recent_.empty() && now - recent_.front().second > kArrivalsKept) recent_.pop_front();
        std::vector<std::string> arrived;
        for (const auto& [p, at] : held_) arrived.push_back(p);
        for (const auto& [p, at] : recent_) arrived.push_back(p);
        std::sort(arrived.begin(), arrived.end());  // a path changed twice is one file
        arrived.erase(std::unique(arrived.begin(), arrived.end()), arrived.end());
        bool all_found = true;
        for (const auto& folder : folders) {
            const bool found = sinks_.moved_unpaired && sinks_.moved_unpaired(folder, arrived);
            all_found = all_found && found;
        }
        if (!all_found && sinks_.overflow) sinks_.overflow();
    }

    void release_held(bool folder_awaited, PathDebouncer::Clock::time_point now) {
        std::size_t n = 0;
        while (n < held_.size() && (!folder_awaited || now - held_[n].second >= kHeldAtMost)) ++n;
        for (std::size_t i = 0; i < n; ++i) {
            recent_.push_back(held_[i]);
            if (sinks_.changed) sinks_.changed(held_[i].first);
        }
        held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(n));
    }

    void deliver_removal(DebouncedPath p, const std::set<std::string>& unmounted) {
        // Whole components: udisks mounts a second drive of the same label at ".../CARD1".
        if (std::any_of(unmounted.begin(), unmounted.end(),
                        [&](const std::string& u) { return core::path_within(p.path, u); }))
            return;
        if (is_photo_extension(p.path) && sinks_.removed) sinks_.removed(std::move(p.path));
    }

    std::set<std::string> excluded_;
    WatchSinks sinks_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::condition_variable settled_cv_;  // wait_settled's
    bool delivering_ = false;  // the thread hands over what it took, the lock released
    bool holding_ = false;     // changed paths held back for a folder's move
    PathDebouncer debouncer_;
    std::unordered_map<std::uint32_t, MovedAway> moved_away_;  // by cookie: moves awaiting their other half
    std::vector<Move> moves_;  // paired, not delivered yet
    // The watcher's thread's own: changed paths held back, and those delivered lately.
    std::vector<std::pair<std::string, PathDebouncer::Clock::time_point>> held_;
    std::deque<std::pair<std::string, PathDebouncer::Clock::time_point>> recent_;
    std::set<std::string> unmounted_;
    std::chrono::milliseconds rescan_every_;
    std::chrono::milliseconds remount_every_;
    std::function<bool(const std::string&)> drive_back_;
    std::optional<PathDebouncer::Clock::time_point> remount_at_;  // unmounted folders to look at then
    std::size_t unwatched_ = 0;  // folders the watch limit left without a watch
    std::optional<PathDebouncer::Clock::time_point> rescan_at_;
    bool stop_ = false;

public:
    bool drive_back(const std::string& folder) const { return drive_back_(folder); }
    // Looked at with the unmounted folders: watched and reconciled once its drive is there.
    void await_drive(const std::string& folder) {
        {
            std::lock_guard lock(mutex_);
            unmounted_.insert(folder);
            if (!remount_at_) remount_at_ = PathDebouncer::Clock::now() + remount_every_;
        }
        cv_.notify_all();
    }

    std::size_t unwatched() {
        std::lock_guard lock(mutex_);
        return unwatched_;
    }
};

void watch_event(const FolderWatcherHandle& watcher, platform::FsEvent event) { watcher->event(std::move(event)); }

void wait_watch_settled(const FolderWatcherHandle& watcher, std::chrono::milliseconds at_most) {
    watcher->wait_settled(at_most);
}

bool watch_more(const FolderWatcherHandle& watcher, const std::string& folder) {
    // A drive not plugged in yet (no folder, or its empty mount folder) sends nothing when it comes.
    if (!watcher->drive_back(folder)) watcher->await_drive(folder);
    std::error_code ec;
    if (!std::filesystem::is_directory(folder, ec)) {
        log::warn(kLog, "[AutoIndexer] Watch dir does not exist: {}", folder);
        return false;
    }
    if (auto r = watcher->watch_->add_tree(folder); !r) {
        log::warn(kLog, "[AutoIndexer] Failed to watch {}: {}", folder, r.error().message);
        return false;
    }
    log::info(kLog, "[AutoIndexer] Watching: {}", folder);
    return true;
}

Result<FolderWatcherHandle> start_folder_watcher(const std::vector<std::string>& folders,
                                                 const ExcludedSubdirs& excluded, WatchSinks sinks,
                                                 WatchOptions options) {
    auto watcher = std::make_shared<FolderWatcher>(collect_excluded_dirs(folders, excluded), std::move(sinks), options);
    FolderWatcher* raw = watcher.get();
    auto watch = platform::InotifyWatch::create([raw](platform::FsEvent e) { raw->event(std::move(e)); },
                                                options.max_watches);
    if (!watch) return fail("Failed to create debouncer: {}", watch.error().message);
    try {
        watcher->thread_ = std::thread([raw] { raw->run(); });
    } catch (const std::system_error& e) {
        return fail("Failed to create debouncer: {}", e.what());
    }
    watcher->watch_ = std::move(*watch);
    for (const auto& folder : folders) (void)watch_more(watcher, folder);
    if (const auto n = watcher->unwatched(); n > 0)
        log::warn(kLog, "[AutoIndexer] {} folders are not watched (inotify watch limit)", n);
    return watcher;
}

}  // namespace qm::service
