#include "db/vec/vec_file.hpp"

#include <atomic>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qm::db {

namespace {

std::atomic<int> g_failing_step{0};  // vec_file_testing::FailStep
std::atomic<int> g_failing_errno{0};

bool injected(vec_file_testing::FailStep step) {
    return g_failing_step.load(std::memory_order_relaxed) == static_cast<int>(step);
}

}  // namespace

void vec_file_testing::fail_at(FailStep step, int error_number) {
    g_failing_errno = error_number;
    g_failing_step = static_cast<int>(step);
}

std::string system_error_text(int error_number) {
    char buffer[256];
    // GNU strerror_r returns the text, not always in `buffer`.
    return std::string(strerror_r(error_number, buffer, sizeof buffer));
}

std::unexpected<Error> system_failure(int error_number) {
    const bool full = error_number == ENOSPC || error_number == EDQUOT;
    return fail_text(full ? ErrorCode::no_space : ErrorCode::io, system_error_text(error_number));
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
    if (fd < 0) return system_failure(errno);
    return FileHandle(fd);
}

Result<std::uint64_t> FileHandle::size() const {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return system_failure(errno);
    return static_cast<std::uint64_t>(st.st_size);
}

Result<std::size_t> FileHandle::read_at(void* buffer, std::size_t size, std::uint64_t offset) const {
    auto* out = static_cast<char*>(buffer);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pread(fd_, out + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return system_failure(errno);
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

Result<void> FileHandle::write_at(const void* buffer, std::size_t size, std::uint64_t offset) const {
    if (injected(vec_file_testing::FailStep::write)) return system_failure(g_failing_errno.load());
    const auto* in = static_cast<const char*>(buffer);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pwrite(fd_, in + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return system_failure(errno);
        }
        if (n == 0) return fail_text("failed to write whole buffer");
        done += static_cast<std::size_t>(n);
    }
    return {};
}

Result<void> FileHandle::sync() const {
    if (::fsync(fd_) != 0) return system_failure(errno);
    return {};
}

Result<void> FileHandle::sync_data() const {
    if (injected(vec_file_testing::FailStep::sync)) return system_failure(g_failing_errno.load());
    int done;
    do {
        done = ::fdatasync(fd_);
    } while (done != 0 && errno == EINTR);
    if (done != 0) return system_failure(errno);
    return {};
}

namespace {

constexpr std::uintptr_t kHugePageBytes = 2u << 20;

}  // namespace

Result<std::shared_ptr<const std::uint8_t>> map_file_view(const FileHandle& file, std::size_t bytes) {
    if (bytes == 0) return fail_text("空映射");
    // An inaccessible reservation one huge page larger gives the view an aligned start; what
    // lies around the view is given back.
    const std::size_t reserved = bytes + kHugePageBytes;
    void* area = ::mmap(nullptr, reserved, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (area == MAP_FAILED) return system_failure(errno);
    auto* const start = static_cast<std::uint8_t*>(area);
    auto* const aligned = reinterpret_cast<std::uint8_t*>(
        (reinterpret_cast<std::uintptr_t>(start) + kHugePageBytes - 1) & ~(kHugePageBytes - 1));
    if (::mmap(aligned, bytes, PROT_READ, MAP_PRIVATE | MAP_FIXED, file.fd(), 0) == MAP_FAILED) {
        const int error = errno;
        ::munmap(area, reserved);
        return system_failure(error);
    }
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const std::size_t mapped = (bytes + page - 1) / page * page;
    // Pages the cache lacks then come in as huge folios, mapped a huge page at a time, so that
    // the next open of the same file maps it almost for free. Only a hint.
    (void)::madvise(aligned, mapped, MADV_HUGEPAGE);
    if (aligned != start) ::munmap(start, static_cast<std::size_t>(aligned - start));
    if (auto* const end = aligned + mapped; end < start + reserved)
        ::munmap(end, static_cast<std::size_t>(start + reserved - end));
    return std::shared_ptr<const std::uint8_t>(aligned, [mapped](const std::uint8_t* p) {
        ::munmap(const_cast<std::uint8_t*>(p), mapped);
    });
}

Result<void> read_in_view(const std::uint8_t* at, std::size_t bytes) {
    if (bytes == 0) return {};
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const auto first = reinterpret_cast<std::uintptr_t>(at) / page * page;
    auto* const from = reinterpret_cast<void*>(first);
    const std::size_t length = reinterpret_cast<std::uintptr_t>(at) + bytes - first;
    while (::madvise(from, length, MADV_POPULATE_READ) != 0) {
        if (errno == EINTR) continue;
        // A kernel without the advice reads the pages in on first touch, as it always did.
        if (errno == EINVAL) return {};
        // EFAULT: a page the file cannot give (an I/O error, or the file cut short meanwhile).
        return system_failure(errno == EFAULT ? EIO : errno);
    }
    return {};
}

Result<void> durable_rename(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return system_failure(errno);
    auto dir = FileHandle::open(to.has_parent_path() ? to.parent_path() : std::filesystem::path("."),
                                O_RDONLY | O_DIRECTORY);
    // The rename has happened; a folder that cannot be synced only weakens durability.
    if (dir) (void)dir->sync();
    return {};
}

}  // namespace qm::db
