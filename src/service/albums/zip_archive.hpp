// zip_archive: the album archive's file format, a ZIP of stored (uncompressed) entries without
// ZIP64, encryption, data descriptors, extra fields or comments.
//   StoredZipWriter writes one: add_entry per entry in order, then finish. It refuses to grow past
//   what 16-bit counts and 32-bit offsets hold (65,534 entries, 4 GiB) instead of wrapping. A name
//   that is not ASCII carries the UTF-8 flag (general-purpose bit 11), as outside tools expect.
//   ZipReader reads one tolerantly: every size and offset is checked against the file's length
//   before anything is allocated, each local header is checked while the directory is read, and
//   each extracted entry's CRC-32 is verified. Only stored entries extract.
// sanitize_file_name makes a text usable as one file or folder name.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace qm::service {

struct DosDateTime {
    std::uint16_t time = 0;  // hour*2048 + minute*32 + second/2
    std::uint16_t date = 0;  // (year-1980)*512 + month*32 + day
    bool operator==(const DosDateTime&) const = default;
};
// The local date and time of `unix_seconds` (years before 1980 clamp to 1980-01-01 00:00).
DosDateTime dos_date_time(std::int64_t unix_seconds);

inline constexpr std::uint32_t kZipMaxEntries = 65534;

class StoredZipWriter {
public:
    // `fd` is open for writing at offset 0 and stays owned by the caller.
    StoredZipWriter(int fd, DosDateTime when);
    Result<void> add_entry(std::string_view name, std::string_view data);
    // Writes the central directory and the end record.
    Result<void> finish();

private:
    Result<void> write(std::string_view bytes);
    Result<void> flush();
    int fd_;
    DosDateTime when_;
    std::string buffer_;     // up to 8 KiB of pending output
    std::string directory_;  // the central directory so far
    std::uint64_t offset_ = 0;
    std::uint32_t entries_ = 0;
};

struct ZipEntry {
    std::string name;  // invalid UTF-8 replaced by U+FFFD
    std::uint64_t size = 0;
    std::uint64_t data_offset = 0;
    std::uint32_t crc32 = 0;
    std::uint16_t method = 0;
    std::uint64_t compressed_size = 0;
    bool is_link = false;  // Unix mode bits of the external attributes say symbolic link
    bool utf8_name = false;  // the directory record's UTF-8 flag (names read as UTF-8 either way)
    std::uint64_t header_offset = 0;  // where the entry's local header begins
    bool operator==(const ZipEntry&) const = default;
};

class ZipReader {
public:
    static Result<ZipReader> open(const std::filesystem::path& path);
    ZipReader(ZipReader&& other) noexcept;
    ZipReader& operator=(ZipReader&&) = delete;
    ~ZipReader();

    std::uint64_t file_size() const { return size_; }
    // The entries in central-directory order.
    Result<std::vector<ZipEntry>> read_directory() const;
    // The entry's bytes when it is stored and its CRC-32 matches.
    Result<std::string> extract(const ZipEntry& entry) const;

private:
    ZipReader(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
    Result<std::string> read_at(std::uint64_t offset, std::uint64_t length) const;
    int fd_;
    std::uint64_t size_;
};

// Whether the entries (header and data each) lie inside a file of `file_size` bytes, none over
// another: entries that share bytes would let an archive unpack to many times its size.
Result<void> check_disjoint(std::vector<const ZipEntry*> entries, std::uint64_t file_size);

std::string sanitize_file_name(std::string_view name);

}  // namespace qm::service
