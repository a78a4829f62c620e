// photo_file: one photo file as every road reads it (indexing, thumbnails, text recognition).
// The file is opened and stat-ed once;
// its head, ranges and whole bytes come from that one descriptor (bytes already read are served
// again from memory), its EXIF data is parsed once and shared by every question put to it
// (capture metadata, orientation, the camera's embedded thumbnail), and the content fingerprint,
// the stated pixel size and the oriented decode are all made from those bytes.
// - EXIF is parsed from the first 256 KiB when they hold the whole JPEG header (a JPEG header
//   without an Exif segment is not parsed at all), else from the whole file; another format is
//   parsed from its head, and from the whole file when the head states no camera and no size.
// - The stated pixel size of a JPEG comes from its frame header, of another format from libvips's
//   header read over the bytes held here; image_header_size is that answer for a path.
// - The parses of the last few dozen files are kept for the next reader of the same unchanged
//   file (same path, identity, size and times): the thumbnail task's parse serves the embed
//   decode that follows it on the indexing road.
// - An unreadable file answers errors and empty values; nothing throws.
// - Every byte served comes from the one descriptor that was stat-ed; size() and mtime() are that
//   one fstat's and never change. The bytes are the file as read: one written over while it is
//   read is not detected here (the stored mtime tells the next scan).
// A PhotoFile is not synchronised: one thread at a time. It keeps what it read until it is
// destroyed. The kept parses are shared under their own lock, by PhotoFiles on any thread.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "media/decode/image_decoder.hpp"
#include "media/decode/photo_metadata.hpp"
#include "platform/error.hpp"

namespace qm::media {

inline constexpr std::size_t kPhotoHeadBytes = 262'144;
// The fingerprint's parts: this much of the head, and of the tail above kFingerprintTailFrom.
inline constexpr std::size_t kFingerprintPart = 65'536;
inline constexpr std::uint64_t kFingerprintTailFrom = 131'072;

// MD5 (hex) of the size as 8 bytes little-endian, the first min(size, 64 KiB) bytes and, above
// 128 KiB, the last 64 KiB.
std::string content_fingerprint(std::uint64_t size, std::span<const std::uint8_t> head,
                                std::span<const std::uint8_t> tail);

// What the photo's EXIF data says, from its one parse.
struct PhotoExif {
    std::shared_ptr<const Exiv2::ExifData> data;      // null: none
    std::optional<std::uint32_t> orientation;         // as stored
    std::optional<ExifThumbnail> embedded_thumbnail;  // a JPEG's, when usable as it is
};

// The pixel size an image file's header states (PhotoFile::header_size); nothing when unreadable.
std::optional<std::pair<std::uint32_t, std::uint32_t>> image_header_size(const std::filesystem::path& path);

class PhotoFile {
public:
    explicit PhotoFile(std::string path);
    ~PhotoFile();
    PhotoFile(const PhotoFile&) = delete;
    PhotoFile& operator=(const PhotoFile&) = delete;

    const std::string& path() const { return path_; }
    // Empty when the file could be opened; else the system's reason.
    const std::string& open_error() const { return error_; }
    std::optional<std::uint64_t> size() const { return size_; }
    // The last-write time with its fraction (file_mtime_seconds' rule); nothing before 1970.
    std::optional<double> mtime() const { return mtime_; }
    // What the one fstat said; null when the file could not be opened.
    const struct stat* status() const { return status_ ? &*status_ : nullptr; }

    // At least the first `n` bytes (fewer for a shorter file); nothing when unreadable.
    std::optional<std::span<const std::uint8_t>> head(std::size_t n);
    // Up to `length` bytes from `offset`, fewer at the end; empty when unreadable.
    std::vector<std::uint8_t> range(std::uint64_t offset, std::size_t length);
    Result<std::span<const std::uint8_t>> all();

    const PhotoExif& exif();
    // exif_datetime over the parsed EXIF data.
    ExifMeta exif_meta();
    std::string content_fingerprint();
    // The pixel size the file's header states; nothing when unreadable.
    std::optional<std::pair<std::uint32_t, std::uint32_t>> header_size();
    // decode_guard_check over the size and the first bytes.
    Result<void> decode_guard();
    // The decode guard, then at most `bound` on the longer side with the orientation applied
    // once: the scaled decode when the name allows it, else decode_image_bytes_within.
    Result<DecodedRgb> decode_oriented(std::uint32_t bound, AlphaRule alpha = AlphaRule::drop);
    // decode_image_bytes_at_least over the bytes held here, a JPEG turned by the one EXIF parse
    // (no guard: call decode_guard first).
    Result<DecodedRgb> decode_at_least(std::uint32_t min_long_side, AlphaRule alpha = AlphaRule::drop);

private:
    bool read_to(std::uint64_t end);  // grows the buffer to `end` bytes or the end of the file
    void parse_exif();
    std::string path_;
    int fd_ = -1;
    std::string error_;
    std::optional<std::uint64_t> size_;
    std::optional<double> mtime_;
    std::optional<struct stat> status_;
    std::vector<std::uint8_t> data_;
    bool complete_ = false;
    std::optional<PhotoExif> exif_;
};

}  // namespace qm::media
