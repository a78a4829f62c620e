/*
 * Keeps an inotify watch on each folder it can reach in the added trees and turns kernel events
 * into calls of the sink. A walk adds watches through add_one and reports what it finds; the
 * thread in run reads events and passes them to handle, which maps the watch descriptor to a
 * folder and then reports, walks a new folder or forgets a gone one. That thread and the callers
 * of add_tree share dirs_ and roots_ under mutex_, which is not held while the sink runs. The walk
 * started by add_tree calls the sink on its caller's thread.
 */
#include "platform/inotify_watch.hpp"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qm::platform {

namespace {

// IN_ONLYDIR makes the add fail if the path stopped being a folder after the walk looked at it,
// and IN_DONT_FOLLOW does the same if it became a link.
constexpr std::uint32_t kDirMask = IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_MODIFY | IN_ATTRIB | IN_DELETE |
                                   IN_MOVED_FROM | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;

std::string join(const std::string& dir, std::string_view name) {
    if (!dir.empty() && dir.back() == '/') return dir + std::string(name);
    return dir + "/" + std::string(name);
}

// Compares device and inode, so two spellings of one folder match. A path that cannot be read
// gives false, which lets add_one replace a stale path.
bool same_folder(const std::string& a, const std::string& b) {
    struct stat sa {}, sb {};
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t n = 0;
        // C0 and C1 could only begin overlong forms, and anything above F4 would pass U+10FFFF, so
        // neither is accepted as a lead byte.
        if (c < 0x80) n = 0;
        else if (c >= 0xC2 && c <= 0xDF) n = 1;
        else if (c >= 0xE0 && c <= 0xEF) n = 2;
        else if (c >= 0xF0 && c <= 0xF4) n = 3;
        else return false;
        // The sequence is cut short: a three-byte lead at index 3 of a 5-byte string has n = 2,
        // and 3 + 2 reaches the size.
        if (i + n >= s.size() && n > 0) return false;
        for (std::size_t k = 1; k <= n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        if (n >= 2) {
            const auto c1 = static_cast<unsigned char>(s[i + 1]);
            // The second byte settles the remaining cases: E0 80 and F0 80 are overlong, ED A0
            // starts a surrogate and F4 90 lies beyond U+10FFFF.
            if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 >= 0xA0) || (c == 0xF0 && c1 < 0x90) ||
                (c == 0xF4 && c1 >= 0x90))
                return false;
        }
        i += n + 1;
    }
    return true;
}

Result<std::unique_ptr<InotifyWatch>> InotifyWatch::create(FsEventSink sink, std::size_t max_watches) {
    const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) return fail("inotify_init1: {}", std::strerror(errno));
    const int wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake < 0) {
        const int e = errno;
        ::close(fd);
        return fail("eventfd: {}", std::strerror(e));
    }
    std::unique_ptr<InotifyWatch> w(new InotifyWatch(fd, wake, std::move(sink), max_watches));
    // The thread starts only once the object is complete. If it cannot start, the destructor of w
    // closes both descriptors and has nothing to join.
    try {
        w->thread_ = std::thread([p = w.get()] { p->run(); });
    } catch (const std::system_error& e) {
        return fail("thread: {}", e.what());
    }
    return w;
}

InotifyWatch::InotifyWatch(int fd, int wake, FsEventSink sink, std::size_t max_watches)
    : fd_(fd), wake_(wake), sink_(std::move(sink)), max_watches_(max_watches) {}

InotifyWatch::~InotifyWatch() {
    // The eventfd write wakes poll in run. The join has to come before the closes, since the
    // thread uses both descriptors until it returns.
    const std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
    ::close(wake_);
}

InotifyWatch::Added InotifyWatch::add_one(const std::string& dir, std::string& why, bool follow) {
    if (max_watches_ != 0) {
        std::lock_guard lock(mutex_);
        if (dirs_.size() >= max_watches_) {
            why = std::strerror(ENOSPC);
            return Added::limit;
        }
    }
    const int wd = inotify_add_watch(fd_, dir.c_str(), follow ? kDirMask & ~IN_DONT_FOLLOW : kDirMask);
    if (wd < 0) {
        const int e = errno;
        why = std::strerror(e);
        return e == ENOSPC ? Added::limit : Added::failed;
    }
    std::lock_guard lock(mutex_);
    // For an inode it already watches, inotify hands back the same descriptor, so the existing
    // entry is found here instead of a second one being made.
    auto [it, fresh] = dirs_.try_emplace(wd, dir);
    // A folder already watched (nested roots) keeps its first path, unless it moved from there
    // unseen: walked at its new place (in a folder made just before its move) before its move
    // away is read, its watch would go with the old path and leave it unwatched.
    if (!fresh && it->second != dir && !same_folder(it->second, dir)) it->second = dir;
    return Added::yes;
}

void InotifyWatch::forget_tree(const std::string& dir) {
    // A folder moved keeps its watches (they follow the inode) under the old name: every event
    // below it would name a path that is gone. The move's other half, when it lands inside the
    // tree, watches it again under its new name and reports its files.
    const std::string below = join(dir, "");
    std::lock_guard lock(mutex_);
    for (auto it = dirs_.begin(); it != dirs_.end();) {
        // The trailing slash in `below` keeps siblings: forgetting /m/a drops /m/a/x but leaves
        // /m/ab.
        if (it->second == dir || it->second.starts_with(below)) {
            (void)inotify_rm_watch(fd_, it->first);
            it = dirs_.erase(it);
        } else {
            ++it;
        }
    }
}

// Only trees given here become roots; handle calls walk_tree directly for folders that turn up
// later.
Result<void> InotifyWatch::add_tree(const std::string& root, bool report_files) {
    auto r = walk_tree(root, report_files);
    if (r) {
        std::lock_guard lock(mutex_);
        roots_.insert(root);
    }
    return r;
}

Result<void> InotifyWatch::walk_tree(const std::string& root, bool report_files) {
    std::string why;
    // The root is watched where it leads, as the walk takes it; links below it are not followed.
    if (const auto added = add_one(root, why, true); added != Added::yes) {
        if (added == Added::failed) return fail("{}", why);
        sink_({FsEventKind::unwatched, root, why});
        return fail(ErrorCode::busy, "{} (inotify watch limit reached: raise fs.inotify.max_user_watches)", why);
    }
    namespace fs = std::filesystem;
    std::vector<std::string> stack{root};
    while (!stack.empty()) {
        const std::string dir = std::move(stack.back());
        stack.pop_back();
        std::error_code ec;
        // The folder is already watched when its listing starts, so an entry made from then on
        // raises an event even if the listing misses it. The opposite order would leave a gap.
        fs::directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
        if (ec) {
            sink_({FsEventKind::error, dir, ec.message()});
            continue;
        }
        for (; it != end; it.increment(ec)) {
            if (ec) break;
            const std::string name = it->path().filename().string();
            const std::string path = join(dir, name);
            if (!is_valid_utf8(name)) {
                sink_({FsEventKind::error, path, "name is not valid UTF-8, skipped"});
                continue;
            }
            std::error_code sec;
            // The status of the entry itself, not of a link's target, so a link to a folder does
            // not count as a directory here and is not walked.
            const auto st = it->symlink_status(sec);
            if (sec) continue;
            if (fs::is_directory(st)) {
                const auto added = add_one(path, why);
                if (added == Added::yes) stack.push_back(path);
                else sink_({added == Added::limit ? FsEventKind::unwatched : FsEventKind::error, path, why});
            } else if (report_files && !fs::is_symlink(st)) {
                sink_({FsEventKind::changed, path, {}});
            } else if (report_files && fs::is_symlink(st) && !fs::is_directory(fs::status(it->path(), sec))) {
                // Reached for links to files and also for broken links, whose target is not a
                // directory.
                sink_({FsEventKind::changed, path, {}});
            }
        }
    }
    return {};
}

void InotifyWatch::handle(int wd, std::uint32_t mask, std::uint32_t move_cookie, const char* name) {
    // An overflow belongs to no watch, so it has to be handled before the descriptor is looked up.
    if (mask & IN_Q_OVERFLOW) {
        sink_({FsEventKind::overflow, {}, {}});
        return;
    }
    std::string dir;
    bool root = false;
    {
        std::lock_guard lock(mutex_);
        const auto it = dirs_.find(wd);
        // Events still queued for a watch that forget_tree has dropped end here, including the
        // IN_IGNORED that its removal causes.
        if (it == dirs_.end()) return;
        // Copied because the entry may be erased once the lock is released; walk_tree and
        // forget_tree take the same non-recursive mutex, so it cannot be held on to.
        dir = it->second;
        root = roots_.contains(dir);
        if (mask & IN_IGNORED) {
            dirs_.erase(it);
            return;
        }
    }
    if (mask & IN_UNMOUNT) {
        sink_({FsEventKind::unmounted, dir, {}});
        return;
    }
    if (mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
        // A folder below a root is reported by its parent. A root gone from its path is to the
        // library what an unplugged drive is; the watches of a moved one would follow it away.
        if (root) {
            forget_tree(dir);
            sink_({FsEventKind::unmounted, dir, {}});
        }
        return;
    }
    // Without a name the event concerns the watched folder itself, such as a change of its
    // attributes, and is not reported.
    if (name == nullptr || name[0] == '\0') return;
    const std::string path = join(dir, name);
    if (!is_valid_utf8(name)) {
        if (mask & (IN_CREATE | IN_MOVED_TO)) sink_({FsEventKind::error, path, "name is not valid UTF-8, skipped"});
        return;
    }
    const std::uint32_t cookie = (mask & (IN_MOVED_FROM | IN_MOVED_TO)) ? move_cookie : 0;
    if (mask & IN_ISDIR) {
        if (mask & (IN_CREATE | IN_MOVED_TO)) {
            if (cookie != 0) sink_({FsEventKind::changed, path, {}, true, cookie});
            // At the limit the `unwatched` event has told it already.
            if (auto r = walk_tree(path, true); !r && r.error().code != ErrorCode::busy)
                sink_({FsEventKind::error, path, r.error().message});
        } else if (mask & (IN_DELETE | IN_MOVED_FROM)) {
            forget_tree(path);
            sink_({FsEventKind::removed, path, {}, true, cookie});
        }
        return;
    }
    if (mask & (IN_DELETE | IN_MOVED_FROM)) sink_({FsEventKind::removed, path, {}, false, cookie});
    else sink_({FsEventKind::changed, path, {}, false, cookie});
}

void InotifyWatch::run() {
    alignas(inotify_event) char buf[64 * 1024];
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    for (;;) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Checked before the events are read, so a stop request does not wait for the queue to be
        // emptied.
        if (fds[1].revents != 0) return;
        // Reads until the non-blocking descriptor has nothing left, then goes back to poll.
        for (;;) {
            const ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n <= 0) break;
            for (ssize_t off = 0; off < n;) {
                const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
                handle(ev->wd, ev->mask, ev->cookie, ev->len > 0 ? ev->name : nullptr);
                // Records vary in length, and len counts the name with its padding: with a len of
                // 16 the step is 16 + 16 = 32 bytes.
                off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
            }
        }
    }
}

}  // namespace qm::platform
