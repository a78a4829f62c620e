// vec_file: the positional file I/O under vec.f16 and its compaction file: an owned descriptor,
// whole-buffer reads and writes at an offset (interrupted calls retried), read-only views that
// share the page cache, and durable renames. Errors carry the system's error text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/error.hpp"

namespace qm::db {

class FileHandle {
public:
    FileHandle() = default;
    explicit FileHandle(int fd) : fd_(fd) {}
    FileHandle(FileHandle&& other) noexcept : fd_(other.release()) {}
    FileHandle& operator=(FileHandle&& other) noexcept;
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    ~FileHandle();

    // flags as for open(2); the mode of a created file is 0644.
    static Result<FileHandle> open(const std::filesystem::path& path, int flags);

    int fd() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

    Result<std::uint64_t> size() const;
    // Reads up to `size` bytes; fewer only at the end of the file.
    Result<std::size_t> read_at(void* buffer, std::size_t size, std::uint64_t offset) const;
    // Writes all `size` bytes; a write that accepts nothing is "failed to write whole buffer".
    Result<void> write_at(const void* buffer, std::size_t size, std::uint64_t offset) const;
    Result<void> sync() const;
    // fdatasync: the bytes written (and the size that reaches them) are on the disk.
    Result<void> sync_data() const;

private:
    int fd_ = -1;
};

// The file's first `bytes` bytes (at least one, all inside the file) as a read-only view of the
// page cache, starting on a huge-page boundary so that runs cached as huge folios map as huge
// pages (and pages read in for it are cached so, where the filesystem can). Pages
// come in on first touch or through read_in_view. The view reads whatever the file holds: its
// owner must never rewrite or cut off those bytes while the view lives. Unmapped with the last copy.
Result<std::shared_ptr<const std::uint8_t>> map_file_view(const FileHandle& file, std::size_t bytes);
// Reads `bytes` bytes of a view in now, so that a page the disk cannot give is an error here
// rather than a fault in a later reader. Any thread; pieces of one view may be read in at once.
Result<void> read_in_view(const std::uint8_t* at, std::size_t bytes);

std::string system_error_text(int error_number);
// The error of a failed system call, with its text: no_space for a full disk or quota, else io.
std::unexpected<Error> system_failure(int error_number);

// rename(2) over the target, then the folder synced (best effort) so the new name survives a
// crash. An error means the rename did not happen.
Result<void> durable_rename(const std::filesystem::path& from, const std::filesystem::path& to);

// Tests: the next writes or data syncs of every FileHandle fail with the given error number, as on
// a full disk, until fail_at(none).
namespace vec_file_testing {
enum class FailStep { none, write, sync };
void fail_at(FailStep step, int error_number = 28 /* ENOSPC */);
}  // namespace vec_file_testing

}  // namespace qm::db
