// open_watch: how often the files of one folder were opened, told by the kernel (inotify), so a
// test can hold a road to its number of opens without a hook in the product. Successful opens
// only (a missing file's failed open is none); the folder's own opens are left out. Closes are
// watched too: two opens of one file with nothing between would otherwise reach the test as one.
// Not recursive: files in sub-folders are not seen.
#pragma once

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>

namespace qm_test {

class OpenWatch {
public:
    explicit OpenWatch(const std::filesystem::path& dir) {
        fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd_ >= 0 && ::inotify_add_watch(fd_, dir.c_str(), IN_OPEN | IN_CLOSE) < 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~OpenWatch() {
        if (fd_ >= 0) ::close(fd_);
    }
    OpenWatch(const OpenWatch&) = delete;
    OpenWatch& operator=(const OpenWatch&) = delete;

    bool ok() const { return fd_ >= 0; }

    // The opens by file name since the watch began or the last call.
    std::map<std::string, int> take() {
        std::map<std::string, int> out;
        alignas(inotify_event) char buffer[16384];
        for (;;) {
            const ssize_t n = ::read(fd_, buffer, sizeof buffer);
            if (n <= 0) break;  // EAGAIN: every event read
            for (ssize_t at = 0; at < n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
                if ((e->mask & IN_OPEN) && !(e->mask & IN_ISDIR) && e->len > 0) ++out[e->name];
                at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            }
        }
        return out;
    }

    // The opens of one file since the last call (the others' counts are dropped).
    int opens_of(const std::string& name) {
        const auto all = take();
        const auto it = all.find(name);
        return it == all.end() ? 0 : it->second;
    }

private:
    int fd_ = -1;
};

}  // namespace qm_test
