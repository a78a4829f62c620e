/*
 * Reads whole files into memory and replaces whole files by way of a temp file, with Fd closing
 * descriptors on early returns. A replacement passes from write_file_atomic through
 * temp_template_beside and write_temp_file to write_whole, then to rename and sync_folder. That
 * order matters: mode, bytes and fsync are finished before the rename shows the new file under the
 * target's name. The inner helpers' errors hold only the system's text, and the outer functions
 * put the path in front.
 */
#include "platform/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

namespace qm::platform {
namespace fs = std::filesystem;

namespace {

std::string sys_error(int err) { return std::strerror(err); }

// Sole owner of one descriptor; a copy would close the same number twice. The negative value of a
// failed open is kept but not closed.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

}  // namespace

Result<std::string> read_file(const fs::path& path) {
    // Non-blocking open: a FIFO named like a file would otherwise wait for a writer forever.
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) return fail("{}: {}", path.string(), sys_error(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail("{}: {}", path.string(), sys_error(errno));
    if (!S_ISREG(st.st_mode)) return fail("{}: not a regular file", path.string());
    std::string out;
    char buf[65536];
    while (true) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail("{}: {}", path.string(), sys_error(errno));
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

// The temp file shares the target's folder so that the later rename stays within one file system,
// where it can replace the target in a single step.
std::string temp_template_beside(const fs::path& target) {
    const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
    std::string name = "." + target.filename().string() + ".tmp-XXXXXX";
    // The dot and suffix add 12 bytes: a name of 243 bytes gives 255 and still fits, one of 244
    // does not.
    if (name.size() > NAME_MAX) name = ".quillmere.tmp-XXXXXX";
    return (dir / name).string();
}

Result<std::string> write_temp_file(std::string tmpl, std::string_view bytes, mode_t mode) {
    Fd fd(::mkostemp(tmpl.data(), O_CLOEXEC));
    if (fd.get() < 0) return fail_text(sys_error(errno));
    // Takes the error number as an argument because unlink may overwrite errno before the text is
    // made.
    auto abandon = [&](int err) {
        ::unlink(tmpl.c_str());
        return fail_text(sys_error(err));
    };
    if (::fchmod(fd.get(), mode) != 0) return abandon(errno);
    if (auto w = write_whole(fd.get(), bytes); !w) {
        ::unlink(tmpl.c_str());
        return std::unexpected(w.error());
    }
    if (::fsync(fd.get()) != 0) return abandon(errno);
    // Ownership is released first, so the destructor does not close the number again when close
    // reports an error.
    if (::close(fd.release()) != 0) return abandon(errno);
    // mkostemp has replaced the X's in place, so this is now the real path.
    return tmpl;
}

void sync_folder(const fs::path& dir) {
    Fd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dfd.get() >= 0) (void)::fsync(dfd.get());
}

Result<void> write_file_atomic(const fs::path& target, std::string_view bytes, mode_t mode) {
    auto tmp = write_temp_file(temp_template_beside(target), bytes, mode);
    if (!tmp) return fail("{}: {}", target.string(), tmp.error().message);
    if (::rename(tmp->c_str(), target.c_str()) != 0) {
        const int err = errno;
        ::unlink(tmp->c_str());
        return fail("{}: {}", target.string(), sys_error(err));
    }
    // The rename itself is durable only once the folder is flushed.
    sync_folder(target.has_parent_path() ? target.parent_path() : fs::path("."));
    return {};
}

Result<void> write_whole(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const auto n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail_text(std::strerror(errno));
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

}  // namespace qm::platform
