/*
 * Answers questions about one photo from a buffer that grows as they need it. The constructor
 * opens and stats the file; read_to() then extends data_ in file order for head() and all(), while
 * range() fetches by offset what is not held yet. exif() fills exif_ from a process-wide map or
 * through parse_exif(), and the decodes take the orientation from it. An error from opening or
 * from read_to() stays in error_ and makes later reads refuse; complete_ says that data_ reaches
 * the end of the file.
 */
#include "media/decode/photo_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <vips/vips.h>

#include "core/guarded.hpp"
#include "core/lru_map.hpp"
#include "core/md5.hpp"
#include "media/decode/image_decoder_internal.hpp"
#include "media/decode/jpeg_segments.hpp"

namespace qm::media {

namespace {

constexpr std::size_t kFirstStep = 1 << 20;
// Parses kept for the next reader of the same file: the indexing road's look-ahead holds some
// 32 photos between their thumbnails and their decode.
constexpr std::size_t kKeptExifs = 64;

// The static is built once, at the first call, even when several threads arrive together; after
// that its lock orders them.
core::Guarded<core::LruMap<std::string, std::shared_ptr<const PhotoExif>>>& kept_exifs() {
    static core::Guarded<core::LruMap<std::string, std::shared_ptr<const PhotoExif>>> kept(kKeptExifs);
    return kept;
}

// The path with the file's identity, size and times: a file written over or replaced in
// between changes its modification or status-change time, so its parse is not served again.
std::string exif_key(const std::string& path, const struct stat& st) {
    return fmt::format("{}\n{}:{}:{}:{}.{}:{}.{}", path, st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec,
                       st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
}

// Asks for one byte more than JpegHeaderWalk, which starts on FF D8 alone: the third is the FF of
// the next marker.
bool is_jpeg(std::span<const std::uint8_t> b) { return b.size() >= 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF; }

// Whether the header of the JPEG in `head` ends inside it (the walk stopped at a marker, not at
// the end of the data), and whether it holds an Exif segment.
struct JpegHeader {
    bool complete = false;
    // An Exif segment beyond `head` is not seen, so false settles nothing unless `complete` is
    // set.
    bool has_exif = false;
};
JpegHeader jpeg_header_of(std::span<const std::uint8_t> head) {
    static constexpr std::uint8_t kExif[] = {'E', 'x', 'i', 'f', 0, 0};
    JpegHeader out;
    JpegHeaderWalk walk(head);
    std::size_t end = 2;
    bool cut = false;
    while (auto s = walk.next()) {
        // XMP packets travel under the E1 marker too, so the six-byte signature decides, not the
        // marker.
        if (s->marker == 0xE1 && s->payload.size() >= sizeof kExif &&
            std::memcmp(s->payload.data(), kExif, sizeof kExif) == 0)
            out.has_exif = true;
        cut = s->cut;
        end = s->payload.empty() ? s->at + 2
                                 : static_cast<std::size_t>(s->payload.data() - head.data()) + s->payload.size();
    }
    // The next marker needs two bytes after the last segment: in a head of 262,144 bytes, a
    // segment ending at 262,143 leaves one, and the header counts as unfinished.
    out.complete = !cut && end + 2 <= head.size();
    return out;
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> vips_header_size(std::span<const std::uint8_t> bytes) {
    init_image_codecs();
    // libvips reads the header here and would decode pixels only on demand. It does not copy
    // `bytes`, so the image must be released before the caller's buffer can move; the unref below
    // does that.
    VipsImage* im = vips_image_new_from_buffer(bytes.data(), bytes.size(), "", "access", VIPS_ACCESS_SEQUENTIAL, nullptr);
    if (im == nullptr) {
        vips_error_clear();
        return std::nullopt;
    }
    const auto w = static_cast<std::uint32_t>(vips_image_get_width(im));
    const auto h = static_cast<std::uint32_t>(vips_image_get_height(im));
    g_object_unref(im);
    vips_error_clear();
    return std::pair{w, h};
}

}  // namespace

std::string content_fingerprint(std::uint64_t size, std::span<const std::uint8_t> head,
                                std::span<const std::uint8_t> tail) {
    std::string data;
    // Shifting fixes the byte order whatever the host's: a size of 65,537 gives 01 00 01 00 00 00
    // 00 00. Changing this, or the order of the parts, changes every fingerprint.
    for (int i = 0; i < 8; ++i) data.push_back(static_cast<char>((size >> (8 * i)) & 0xFF));
    data.append(reinterpret_cast<const char*>(head.data()), head.size());
    data.append(reinterpret_cast<const char*>(tail.data()), tail.size());
    return core::md5_hex(data);
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> image_header_size(const std::filesystem::path& path) {
    return PhotoFile(path.string()).header_size();
}

PhotoFile::PhotoFile(std::string path) : path_(std::move(path)) {
    fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) {
        error_ = std::strerror(errno);
        return;
    }
    struct stat st {};
    if (::fstat(fd_, &st) != 0) {
        // The descriptor stays open for the destructor to close; the error alone keeps the reads
        // away from it.
        error_ = std::strerror(errno);
        return;
    }
    status_ = st;
    size_ = static_cast<std::uint64_t>(st.st_size);
    if (st.st_mtim.tv_sec >= 0) {
        // Whole units of 100 ns, the rest cut off: 123,456,789 ns becomes 1,234,567 units, a
        // fraction of 0.1234567 s.
        const long units = st.st_mtim.tv_nsec / 100;
        mtime_ = static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(units) * 100.0 / 1e9;
    }
}

PhotoFile::~PhotoFile() {
    if (fd_ >= 0) ::close(fd_);
}

// Does no I/O when `end` bytes are already held. Growing may move the buffer, which ends the life
// of spans handed out by earlier head() or all() calls.
bool PhotoFile::read_to(std::uint64_t end) {
    if (!error_.empty()) return false;
    // No error means the open and its fstat both succeeded: bytes come from that descriptor only.
    assert(fd_ >= 0 && status_ && size_ && static_cast<std::uint64_t>(status_->st_size) == *size_);
    while (!complete_ && data_.size() < end) {
        const std::size_t had = data_.size();
        data_.resize(static_cast<std::size_t>(end));
        // A plain read, not pread: the buffer always grows from where the last read stopped, and
        // a pipe or other unseekable file has no offsets to give.
        const ssize_t n = ::read(fd_, data_.data() + had, data_.size() - had);
        if (n < 0) {
            if (errno == EINTR) {
                data_.resize(had);
                continue;
            }
            // Lasts as long as the object: head(), range() and all() then refuse even the bytes
            // that were read before the failure.
            error_ = std::strerror(errno);
            data_.resize(had);
            return false;
        }
        data_.resize(had + static_cast<std::size_t>(n));
        // Only a read of zero bytes marks the end. A short read just goes round the loop again.
        if (n == 0) complete_ = true;
    }
    return true;
}

std::optional<std::span<const std::uint8_t>> PhotoFile::head(std::size_t n) {
    if (!read_to(n)) return std::nullopt;
    // The buffer may hold more than `n` from an earlier, larger read.
    return std::span<const std::uint8_t>(data_).first(std::min(n, data_.size()));
}

std::vector<std::uint8_t> PhotoFile::range(std::uint64_t offset, std::size_t length) {
    if (!error_.empty()) return {};
    if (offset + length <= data_.size() || complete_) {
        if (offset >= data_.size()) return {};
        const auto from = data_.begin() + static_cast<std::ptrdiff_t>(offset);
        return {from, from + static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(length, data_.size() - offset))};
    }
    assert(fd_ >= 0 && status_);
    std::vector<std::uint8_t> out(length);
    std::size_t got = 0;
    while (got < length) {
        // pread leaves the descriptor's position alone. read_to() relies on that, as its plain
        // read must go on exactly where data_ ends.
        const ssize_t n = ::pread(fd_, out.data() + got, length - got, static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    out.resize(got);
    return out;
}

Result<std::span<const std::uint8_t>> PhotoFile::all() {
    if (error_.empty() && !complete_) {
        // The whole file in one read when its size is known (one byte more tells that it
        // ended), else in steps that double.
        std::uint64_t want = size_ ? *size_ + 1 : data_.size() + kFirstStep;
        // For a stated 5,000,000 bytes the first target is 5,000,001, and the read that returns
        // zero ends the loop. A file that states size 0 but still has bytes gets targets of 1
        // byte, 1 MiB, 2 MiB and so on.
        while (error_.empty() && !complete_) {
            if (!read_to(want)) break;
            want = std::max<std::uint64_t>(want * 2, kFirstStep);
        }
    }
    if (!error_.empty()) return fail("read failed: {}", error_);
    return std::span<const std::uint8_t>(data_);
}

const PhotoExif& PhotoFile::exif() {
    if (exif_) return *exif_;
    const std::string key = status_ ? exif_key(path_, *status_) : std::string();
    if (!key.empty()) {
        // The lock covers the lookup only, not the parse below, so two threads may parse the same
        // file at once. A hit shares the parsed Exiv2 data through its shared_ptr.
        if (auto kept = kept_exifs().lock()->get(key)) {
            exif_ = **kept;
            return *exif_;
        }
    }
    parse_exif();
    // A read that failed may not fail the next reader: only a parse of what could be read is kept.
    if (!key.empty() && error_.empty()) kept_exifs().lock()->put(key, std::make_shared<const PhotoExif>(*exif_));
    return *exif_;
}

void PhotoFile::parse_exif() {
    // Comes before any return, because exif() dereferences exif_ whatever happens here.
    exif_.emplace();
    const auto first = head(kPhotoHeadBytes);
    if (!first || first->empty()) return;
    // After an earlier all(), complete_ is set for a large file too, so the size is checked as
    // well: only then is `first` the entire file.
    const bool whole = complete_ && data_.size() <= kPhotoHeadBytes;
    std::span<const std::uint8_t> parsed;
    if (is_jpeg(*first)) {
        const JpegHeader header = jpeg_header_of(*first);
        // A short file with an unfinished header has nothing more to give, so its head is parsed
        // as it stands. Otherwise an Exif segment may be cut or lie further on, and the whole file
        // is read.
        if (header.complete || whole) {
            if (!header.has_exif) return;  // a whole header without an Exif segment
            parsed = *first;
        } else if (auto bytes = all()) {
            parsed = *bytes;
        }
        if (!parsed.empty()) exif_->data = read_exif(parsed);
    } else {
        parsed = *first;
        exif_->data = read_exif(parsed);
        const auto says = [&] {
            if (!exif_->data) return false;
            const ExifMeta m = exif_datetime(exif_->data.get(), path_);
            return !m.camera.empty() || m.width || m.height;
        };
        // A TIFF's directory may lie anywhere in the file, so a head without these facts does not
        // show that the photo lacks them.
        if (!whole && !says()) {
            if (auto bytes = all()) {
                parsed = *bytes;
                exif_->data = read_exif(parsed);
            }
        }
    }
    if (exif_->data) {
        exif_->orientation = exif_orientation_of(*exif_->data);
        if (is_jpeg(parsed)) exif_->embedded_thumbnail = jpeg_exif_of(*exif_->data, parsed).thumbnail;
    }
}

ExifMeta PhotoFile::exif_meta() { return exif_datetime(exif().data.get(), path_); }

std::string PhotoFile::content_fingerprint() {
    // A file that could not be opened counts as size 0 and gets an empty file's fingerprint;
    // open_error() tells the two apart.
    const std::uint64_t size = size_.value_or(0);
    const auto head_bytes = range(0, static_cast<std::size_t>(std::min<std::uint64_t>(size, kFingerprintPart)));
    std::vector<std::uint8_t> tail;
    // Above the threshold the parts cannot overlap: at 131,073 bytes the head ends at 65,536 and
    // the tail starts at 65,537.
    if (size > kFingerprintTailFrom) tail = range(size - kFingerprintPart, kFingerprintPart);
    return media::content_fingerprint(size, head_bytes, tail);
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> PhotoFile::header_size() {
    const auto first = head(kPhotoHeadBytes);
    if (!first || first->empty()) return std::nullopt;
    if (is_jpeg(*first)) {
        if (auto frame = jpeg_frame_size(*first)) return std::pair{frame->width, frame->height};
    } else if (auto stated = vips_header_size(*first)) {
        return stated;
    }
    if (complete_) return std::nullopt;
    auto bytes = all();
    if (!bytes) return std::nullopt;
    // libvips gets the whole bytes here, for a JPEG without a readable frame header in its head as
    // well.
    return vips_header_size(*bytes);
}

Result<void> PhotoFile::decode_guard() {
    return decode_guard_check(size_.value_or(0), head(64).value_or(std::span<const std::uint8_t>{}), path_);
}

Result<DecodedRgb> PhotoFile::decode_oriented(std::uint32_t bound, AlphaRule alpha) {
    if (!error_.empty()) return fail("read failed: {}", error_);
    // Comes before all(): the guard needs 64 bytes at most, so a refused file is not read whole.
    if (auto guard = decode_guard(); !guard) return std::unexpected(guard.error());
    auto bytes = all();
    if (!bytes) return std::unexpected(bytes.error());
    if (scaled_decode_supported(path_)) {
        auto decoded = scaled_decode_bytes(*bytes, bound, alpha);
        if (decoded) {
            // exif() cannot move the buffer under `bytes`, since all() has already reached the end
            // of the file. A stored 6 is applied; 1 is upright already, and 0 or 9 lies outside
            // EXIF's range.
            if (auto o = exif().orientation; o && *o >= 2 && *o <= 8) apply_exif_orientation(*o, *decoded);
            return decoded;
        }
        // invalid_argument is a refusal, as in the JPEG decode chain, so no second decode is
        // tried. Other errors go on to the general decoder, whose result is returned without a
        // turn here.
        if (decoded.error().code == ErrorCode::invalid_argument) return decoded;
    }
    return decode_image_bytes_within(*bytes, path_, bound, alpha);
}

Result<DecodedRgb> PhotoFile::decode_at_least(std::uint32_t min_long_side, AlphaRule alpha) {
    if (!error_.empty()) return fail("read failed: {}", error_);
    auto bytes = all();
    if (!bytes) return std::unexpected(bytes.error());
    // Only a JPEG's orientation is asked for: another format turns itself in decode_image_bytes.
    if (!is_jpeg(*bytes)) return decode_image_bytes_at_least(*bytes, path_, min_long_side, alpha);
    const std::optional<std::uint32_t> orientation = exif().orientation;
    // The pointer to an optional can say that EXIF was asked and held no orientation, which
    // differs from passing no pointer, as the call above does.
    return decode_image_bytes_at_least(*bytes, path_, min_long_side, alpha, &orientation);
}

}  // namespace qm::media
