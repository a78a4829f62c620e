#include "db/vec/vec_file.hpp"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qm::db {

std::string system_error_text(int error_number) {
    char buffer[256];
    // GNU strerror_r returns the text, not always in `buffer`.
    return std::string(strerror_r(error_number, buffer, sizeof buffer));
}

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.release();
    }
    return *this;
}

FileHandle::~FileHandle() {
    if (fd_ >= 0) ::close(fd_);
}

Result<FileHandle> FileHandle::open(const std::filesystem::path& path, int flags) {
    int fd;
    do {
        fd = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return fail_text(system_error_text(errno));
    return FileHandle(fd);
}

Result<std::uint64_t> FileHandle::size() const {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return fail_text(system_error_text(errno));
    return static_cast<std::uint64_t>(st.st_size);
}

Result<std::size_t> FileHandle::read_at(void* buffer, std::size_t size, std::uint64_t offset) const {
    auto* out = static_cast<char*>(buffer);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pread(fd_, out + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail_text(system_error_text(errno));
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

Result<void> FileHandle::write_at(const void* buffer, std::size_t size, std::uint64_t offset) const {
    const auto* in = static_cast<const char*>(buffer);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pwrite(fd_, in + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail_text(system_error_text(errno));
        }
        if (n == 0) return fail_text("failed to write whole buffer");
        done += static_cast<std::size_t>(n);
    }
    return {};
}

Result<void> FileHandle::sync() const {
    if (::fsync(fd_) != 0) return fail_text(system_error_text(errno));
    return {};
}

Result<void> durable_rename(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return fail_text(system_error_text(errno));
    auto dir = FileHandle::open(to.has_parent_path() ? to.parent_path() : std::filesystem::path("."),
                                O_RDONLY | O_DIRECTORY);
    // The rename has happened; a folder that cannot be synced only weakens durability.
    if (dir) (void)dir->sync();
    return {};
}

}  // namespace qm::db
