// folder_watcher: the auto-indexer's view of file changes while the program runs. Every folder
// of each source folder is watched (platform/inotify_watch); events pass the 600 ms per-path
// debouncer and then the watcher's tests, in this order: photo extension, not in an excluded
// sub-folder, not in a system folder, not a folder, at least 51,200 bytes listed for the entry
// itself (as in the walk: a link to a file is no photo of its own). A path
// that passes goes to `changed`; a path whose last event was a deletion or a move away goes to
// `removed` (the caller purges it safely: the file is checked again there). Lost events and a
// folder gone as a whole go to `overflow` (the caller reconciles). Nothing of an unmounted tree is reported removed.
// An unmount drops the tree's watches: the unmounted folders, and source folders whose drive is
// not there when they are added, are looked at again every remount period; one whose drive is
// there (the volume rule: an empty mount folder is not) is watched anew, `overflow` asks for the
// reconcile of what changed meanwhile, and its removals count again.
// A move within the watched folders (a rename too; a folder moved as a whole is one move) is a
// pair of events sharing a cookie: it goes to `moved` when its destination passes the tests (a
// folder: not excluded, not a system folder), once, before the debounced paths. A move whose
// other half does not come within the debounce window, a destination that fails the tests, and
// a move `moved` did not follow are what they were without it: a removal (a folder: first
// `moved_unpaired`, then `overflow`) and, for a file, a changed path at the destination. While a
// folder's move awaits its other half, changed paths wait for it (2 s at most).
// Folders left unwatched by the watch limit (fs.inotify.max_user_watches) are logged once with
// their count, and `overflow` then comes every rescan period so their changes are still found.
// Logs under "[AutoIndexer]".
// The callbacks run on the watcher's thread; dropping the handle stops watching.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/error.hpp"
#include "platform/inotify_watch.hpp"
#include "service/library/folders/photo_discovery.hpp"

namespace qm::service {

struct WatchSinks {
    std::function<void(std::string)> changed;
    std::function<void(std::string)> removed;
    std::function<void()> overflow;
    // (from, to, folder): true when the library followed the move (a file: it held the photo
    // and re-keyed it; a folder: the re-key ran). Runs on the watcher's thread before the
    // destination's own events are delivered, so they find the photos at their new paths.
    std::function<bool(const std::string&, const std::string&, bool)> moved;
    // (folder, arrived): a folder moved away whose other half never came (moved into a folder
    // made just before it, not watched yet), and the photo files that arrived meanwhile: true
    // when the library found each of its photos among them. Otherwise, or unset, `overflow`.
    // Runs before the files held for it are delivered to `changed`.
    std::function<bool(const std::string&, const std::vector<std::string>&)> moved_unpaired;
};

// The excluded sub-folders of all source folders, in key form.
std::set<std::string> collect_excluded_dirs(const std::vector<std::string>& folders, const ExcludedSubdirs& excluded);
// The watcher's tests; true when the path is a photo the indexer should look at.
bool passes_watch_tests(const std::string& path, const std::set<std::string>& excluded);

struct WatchOptions {
    std::size_t max_watches = 0;  // tests: a watch limit below the system's; 0: the system's
    std::chrono::milliseconds rescan_every = std::chrono::minutes(15);  // while folders are unwatched
    std::chrono::milliseconds remount_every = std::chrono::seconds(30);  // while a watched drive is away
    // tests: whether an unmounted folder's drive is back; unset: the system's volume rule
    std::function<bool(const std::string&)> drive_back;
};

class FolderWatcher;
using FolderWatcherHandle = std::shared_ptr<FolderWatcher>;

// Watches one more source folder (added to the settings while the program runs), logged as at
// the start; false when it is not a folder or cannot be watched. A folder whose drive is not
// there is watched once it is (see above).
bool watch_more(const FolderWatcherHandle& watcher, const std::string& folder);

// Hands the watcher an event as its watch would (tests: what a drive that goes away sends).
void watch_event(const FolderWatcherHandle& watcher, platform::FsEvent event);

// Returns once the moves the watcher has seen are followed or given up (a debounce window at
// least, `at_most` in all): what a purge of files not found must wait for, lest it take a photo
// that is on its way to its new path.
void wait_watch_settled(const FolderWatcherHandle& watcher, std::chrono::milliseconds at_most);

// Fails only when no watch can be created at all ("Failed to create debouncer: {}").
Result<FolderWatcherHandle> start_folder_watcher(const std::vector<std::string>& folders,
                                                 const ExcludedSubdirs& excluded, WatchSinks sinks,
                                                 WatchOptions options = {});

}  // namespace qm::service
