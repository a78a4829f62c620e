// inotify_watch: recursive change notification for folder trees through inotify.
// - add_tree watches a folder (a link to one: where it leads) and every folder below it (links
//   to folders below it are not followed, so a link back into an ancestor cannot loop); a folder
//   created or moved in later is watched as well and its existing files are reported, since
//   files can land before the watch.
// - Files report `changed` (create, close after writing, modify, attribute change, moved in)
//   or `removed` (deleted, moved away). A folder deleted or moved away reports `removed` with
//   its own path and `folder` set; its watches go with it (moved back in, it is watched anew
//   under its new name). A move within the watched trees is told by its two halves sharing a
//   `cookie`: `removed` (the old path) then, when it lands in a watched folder, `changed` (the
//   new path; for a folder, `folder` set, sent before the folder's files are reported).
//   `overflow` means events were lost; `unmounted` that a watched tree's file
//   system went away, or a tree given to add_tree was deleted or moved away itself (nothing under
//   it is reported gone: to the library that is a drive unplugged); `error` carries a failed
//   watch's text; `unwatched` names a folder left without a watch because the per-user watch
//   limit (fs.inotify.max_user_watches) is reached: nothing in it is reported.
// - Names that are not valid UTF-8 are reported once as `error` and otherwise skipped.
// The sink runs on the watch's own thread; the destructor stops and joins it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "platform/error.hpp"

namespace qm::platform {

enum class FsEventKind { changed, removed, overflow, unmounted, error, unwatched };
struct FsEvent {
    FsEventKind kind = FsEventKind::changed;
    std::string path;
    std::string detail;  // error: the reason
    bool folder = false;  // removed: the path was a folder (its name says nothing: "2023.08 trip")
    std::uint32_t cookie = 0;  // a move's halves share it; 0: no move
};
using FsEventSink = std::function<void(FsEvent)>;

class InotifyWatch {
public:
    // `max_watches` (tests): a limit of its own below the system's; 0: the system's only.
    static Result<std::unique_ptr<InotifyWatch>> create(FsEventSink sink, std::size_t max_watches = 0);
    ~InotifyWatch();
    InotifyWatch(const InotifyWatch&) = delete;
    InotifyWatch& operator=(const InotifyWatch&) = delete;

    // Watches `root` and its folders; fails when `root` itself cannot be watched (`busy`: the
    // watch limit, after its `unwatched` event). Failures below it go to the sink as `error` or
    // `unwatched` events. `report_files`: existing files reported `changed`.
    Result<void> add_tree(const std::string& root, bool report_files = false);

private:
    InotifyWatch(int fd, int wake, FsEventSink sink, std::size_t max_watches);
    void run();
    Result<void> walk_tree(const std::string& root, bool report_files);
    void handle(int wd, std::uint32_t mask, std::uint32_t cookie, const char* name);
    enum class Added { yes, limit, failed };
    Added add_one(const std::string& dir, std::string& why, bool follow = false);
    void forget_tree(const std::string& dir);  // the watches of a folder gone from its path

    int fd_;
    int wake_;
    FsEventSink sink_;
    std::size_t max_watches_;
    std::mutex mutex_;
    std::unordered_map<int, std::string> dirs_;  // watch descriptor -> folder path
    std::unordered_set<std::string> roots_;  // the trees given to add_tree: no parent reports them
    std::thread thread_;
};

bool is_valid_utf8(std::string_view text);

}  // namespace qm::platform
