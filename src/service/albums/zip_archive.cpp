/*
 * Streams stored ZIP entries to a file descriptor and reads such archives back. On the writing
 * side each header and its data pass through one small buffer while the matching directory record
 * grows in memory; finish then appends that directory and the end record, so it must come last. On
 * the reading side the end record leads to the directory, each directory record to its local
 * header, and the resulting ZipEntry list feeds both check_disjoint and extract. Both sides
 * address the same fixed byte positions, so a change to the field order in one must be matched in
 * the other.
 */
#include "service/albums/zip_archive.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <span>

#include "core/crc32.hpp"
#include "records/json_writer.hpp"

namespace qm::service {
namespace {

constexpr std::uint32_t kLocalSig = 0x04034B50;
constexpr std::uint32_t kCentralSig = 0x02014B50;
constexpr std::uint32_t kEndSig = 0x06054B50;
// The lengths of the fixed parts only; names, extra fields and comments follow them and are added
// separately.
constexpr std::size_t kLocalLen = 30;
constexpr std::size_t kCentralLen = 46;
constexpr std::size_t kEndLen = 22;
constexpr std::size_t kBufferLen = 8192;
constexpr std::uint64_t kMaxOffset = 0xFFFFFFFFull;  // the ZIP64 marker: never written
// General-purpose bit 11: the name is UTF-8. Without it outside tools read a name as code page 437.
constexpr std::uint16_t kUtf8NameFlag = 0x0800;

// An ASCII name reads the same with or without the flag, so it is left clear for those.
std::uint16_t name_flags(std::string_view name) {
    const bool ascii = std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    return ascii ? 0 : kUtf8NameFlag;
}

// Low byte first whatever the host's byte order: 0x0800 is written as 00 08.
void put16(std::string& out, std::uint16_t v) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>(v >> 8);
}
void put32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}
// The caller makes sure that at + 1 lies inside `b`. The unsigned casts matter: a byte of 0x80 or
// more could otherwise be negative and set the upper bits of the result.
std::uint16_t get16(std::string_view b, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8);
}
std::uint32_t get32(std::string_view b, std::size_t at) {
    return static_cast<std::uint32_t>(get16(b, at)) | static_cast<std::uint32_t>(get16(b, at + 2)) << 16;
}

std::uint32_t crc_of(std::string_view data) {
    return core::crc32_update(0, std::as_bytes(std::span(data.data(), data.size())));
}

// Reads errno, so it has to be called before anything else can change it.
std::unexpected<Error> os_error(std::string_view what) {
    return fail("{}: {}", what, std::strerror(errno));
}

}  // namespace

DosDateTime dos_date_time(std::int64_t unix_seconds) {
    const std::time_t t = static_cast<std::time_t>(unix_seconds);
    std::tm tm{};
    // A time that cannot be converted takes the same floor as an early year: month 1 and day 1
    // give 1 * 32 + 1 = 33, with the year field 0.
    if (localtime_r(&t, &tm) == nullptr || tm.tm_year + 1900 < 1980) return {0, static_cast<std::uint16_t>(1 * 32 + 1)};
    // The year has seven bits, so 2107 (127 after 1980) is the last that fits; a later one would
    // overflow the 16-bit date.
    const int year = std::min(tm.tm_year + 1900, 2107);
    // Seconds are kept in steps of two: 13:45:31 becomes 26624 + 1440 + 15 = 28079, which reads
    // back as 13:45:30.
    return {static_cast<std::uint16_t>(tm.tm_hour * 2048 + tm.tm_min * 32 + tm.tm_sec / 2),
            static_cast<std::uint16_t>((year - 1980) * 512 + (tm.tm_mon + 1) * 32 + tm.tm_mday)};
}

// ---- writer ----

StoredZipWriter::StoredZipWriter(int fd, DosDateTime when) : fd_(fd), when_(when) { buffer_.reserve(kBufferLen); }

// Goes on after a short write until the buffer is out. On an error the buffer stays whole though
// part of it may already be in the file, so a writer that has failed must not be used further.
Result<void> StoredZipWriter::flush() {
    std::size_t done = 0;
    while (done < buffer_.size()) {
        const ssize_t n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return os_error("写入压缩包失败");
        }
        done += static_cast<std::size_t>(n);
    }
    buffer_.clear();
    return {};
}

Result<void> StoredZipWriter::write(std::string_view bytes) {
    // Pending bytes go out first, which keeps the output in call order.
    if (buffer_.size() + bytes.size() > kBufferLen) {
        if (auto r = flush(); !r) return r;
    }
    // The buffer is empty here: any pending byte plus a piece this long exceeds the limit above
    // and was flushed, so assign overwrites nothing.
    if (bytes.size() >= kBufferLen) {
        buffer_.assign(bytes);
        return flush();
    }
    buffer_.append(bytes);
    return {};
}

Result<void> StoredZipWriter::add_entry(std::string_view name, std::string_view data) {
    if (name.size() > 0xFFFF) return fail("条目名称过长: {}", name);
    // The entry, its directory record and the end record must all stay below the 32-bit limit.
    const std::uint64_t grown = offset_ + kLocalLen + name.size() + data.size();
    const std::uint64_t directory = directory_.size() + kCentralLen + name.size();
    // Tested before anything is written, so a refused entry leaves the archive as it was and
    // finish can still close it. The bound also lets the sizes and offsets below be cast to 32
    // bits without loss.
    if (entries_ >= kZipMaxEntries || grown + directory + kEndLen >= kMaxOffset)
        return fail("压缩包超出 ZIP 格式上限（{} 个条目或 4 GiB）", kZipMaxEntries);
    // Needed before the data goes out, because the header that carries it comes first.
    const std::uint32_t crc = crc_of(data);
    const auto size = static_cast<std::uint32_t>(data.size());
    const auto name_len = static_cast<std::uint16_t>(name.size());
    const std::uint16_t flags = name_flags(name);

    std::string header;
    header.reserve(kLocalLen + name.size());
    put32(header, kLocalSig);
    put16(header, 20);
    put16(header, flags);
    put16(header, 0);
    put16(header, when_.time);
    put16(header, when_.date);
    put32(header, crc);
    // Written twice, as compressed and plain size, which are equal for a stored entry.
    put32(header, size);
    put32(header, size);
    put16(header, name_len);
    put16(header, 0);
    header.append(name);
    if (auto r = write(header); !r) return r;
    if (auto r = write(data); !r) return r;

    // Recorded only once header and data were accepted, so a failed entry never gets a directory
    // record.
    put32(directory_, kCentralSig);
    put16(directory_, 20);
    put16(directory_, 20);
    put16(directory_, flags);
    put16(directory_, 0);
    put16(directory_, when_.time);
    put16(directory_, when_.date);
    put32(directory_, crc);
    put32(directory_, size);
    put32(directory_, size);
    put16(directory_, name_len);
    put16(directory_, 0);
    put16(directory_, 0);
    put16(directory_, 0);
    put16(directory_, 0);
    put32(directory_, 0);
    // Still the start of this entry, as offset_ moves on only below. A first entry with a 5-byte
    // name and 100 bytes of data starts at 0, and the next at 30 + 5 + 100 = 135.
    put32(directory_, static_cast<std::uint32_t>(offset_));
    directory_.append(name);

    offset_ = grown;
    ++entries_;
    return {};
}

// offset_ counts the bytes of the entries alone, so it is also where the directory begins. One
// entry with a 5-byte name and 100 bytes of data gives a 51-byte directory at 135 and a file of
// 135 + 51 + 22 = 208 bytes. The descriptor is left open.
Result<void> StoredZipWriter::finish() {
    if (auto r = write(directory_); !r) return r;
    std::string end;
    put32(end, kEndSig);
    put16(end, 0);
    put16(end, 0);
    put16(end, static_cast<std::uint16_t>(entries_));
    put16(end, static_cast<std::uint16_t>(entries_));
    put32(end, static_cast<std::uint32_t>(directory_.size()));
    put32(end, static_cast<std::uint32_t>(offset_));
    put16(end, 0);
    if (auto r = write(end); !r) return r;
    return flush();
}

// ---- reader ----

Result<ZipReader> ZipReader::open(const std::filesystem::path& path) {
    // Non-blocking: a FIFO named like an archive would otherwise wait for a writer forever.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return fail_text(std::strerror(errno));
    struct stat st {};
    // Only a regular file has a length that the later range checks can rest on.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        const int e = S_ISREG(st.st_mode) ? errno : EINVAL;
        ::close(fd);
        return fail_text(std::strerror(e));
    }
    return ZipReader(fd, static_cast<std::uint64_t>(st.st_size));
}

// The source gives up its descriptor, so only one of the two destructors closes it.
ZipReader::ZipReader(ZipReader&& other) noexcept : fd_(other.fd_), size_(other.size_) { other.fd_ = -1; }

ZipReader::~ZipReader() {
    if (fd_ >= 0) ::close(fd_);
}

Result<std::string> ZipReader::read_at(std::uint64_t offset, std::uint64_t length) const {
    // Compared by subtraction, since offset + length could wrap around; the first test keeps size_
    // - offset from going below zero.
    if (offset > size_ || length > size_ - offset) return fail_text("读取超出文件末尾");
    std::string out(static_cast<std::size_t>(length), '\0');
    std::size_t done = 0;
    while (done < out.size()) {
        // pread takes its own position, so reads do not depend on the order of earlier ones.
        const ssize_t n = ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail_text(std::strerror(errno));
        // The range fitted the size taken at open, so an early end means the file has shrunk
        // since.
        if (n == 0) return fail_text("读取超出文件末尾");
        done += static_cast<std::size_t>(n);
    }
    return out;
}

Result<std::vector<ZipEntry>> ZipReader::read_directory() const {
    if (size_ < kEndLen) return fail_text("文件过小，不是有效的 ZIP 压缩包");
    // A comment of up to 65,535 bytes may follow the end record, so that much more of the tail is
    // searched.
    const std::uint64_t tail_len = std::min<std::uint64_t>(size_, kEndLen + 0xFFFF);
    auto tail = read_at(size_ - tail_len, tail_len);
    if (!tail) return std::unexpected(tail.error());
    std::size_t at = tail->size() - kEndLen;
    bool found = false;
    // Searches backwards from the last place where a whole end record fits, so the fields read
    // below lie inside the tail. The signature nearest the file's end wins.
    for (;; --at) {
        if (get32(*tail, at) == kEndSig) {
            found = true;
            break;
        }
        if (at == 0) break;
    }
    if (!found) return fail_text("未找到 ZIP 结束标记");
    const std::uint16_t total = get16(*tail, at + 10);
    const std::uint32_t dir_size = get32(*tail, at + 12);
    const std::uint32_t dir_offset = get32(*tail, at + 16);
    if (dir_offset == kMaxOffset || dir_size == kMaxOffset || total == 0xFFFF)
        return fail_text("暂不支持 ZIP64 格式的压缩包: 中央目录");
    if (static_cast<std::uint64_t>(dir_offset) + dir_size > size_) return fail_text("中央目录超出文件范围");
    auto dir = read_at(dir_offset, dir_size);
    if (!dir) return std::unexpected(dir.error());

    std::vector<ZipEntry> entries;
    std::size_t pos = 0;
    // A record that is cut short or lacks its signature ends the list and keeps the entries before
    // it, so fewer than `total` may return without an error. A bad local header or a ZIP64 marker
    // fails the whole read instead. pos never passes the directory's end, so the subtractions
    // cannot wrap.
    for (std::uint32_t i = 0; i < total; ++i) {
        if (dir->size() - pos < kCentralLen || get32(*dir, pos) != kCentralSig) break;
        const std::size_t name_len = get16(*dir, pos + 28);
        const std::size_t extra_len = get16(*dir, pos + 30);
        const std::size_t comment_len = get16(*dir, pos + 32);
        if (dir->size() - pos - kCentralLen < name_len + extra_len + comment_len) break;
        ZipEntry e;
        e.utf8_name = (get16(*dir, pos + 8) & kUtf8NameFlag) != 0;
        e.method = get16(*dir, pos + 10);
        e.crc32 = get32(*dir, pos + 16);
        const std::uint32_t compressed = get32(*dir, pos + 20);
        const std::uint32_t size = get32(*dir, pos + 24);
        const std::uint32_t local = get32(*dir, pos + 42);
        const std::uint32_t external = get32(*dir, pos + 38);
        const std::uint16_t made_by = get16(*dir, pos + 4);
        e.name = json::repair_utf8(std::string_view(*dir).substr(pos + kCentralLen, name_len));
        if (compressed == kMaxOffset || size == kMaxOffset || local == kMaxOffset)
            return fail("暂不支持 ZIP64 格式的压缩包: {}", e.name);
        auto header = read_at(local, kLocalLen);
        if (!header || get32(*header, 0) != kLocalSig) return fail("本地文件头错误: {}", e.name);
        e.header_offset = local;
        // Uses the local header's own name and extra lengths, which may differ from the
        // directory's. A header at 135 with a 5-byte name and no extra field puts the data at 170.
        e.data_offset = static_cast<std::uint64_t>(local) + kLocalLen + get16(*header, 26) + get16(*header, 28);
        e.size = size;
        e.compressed_size = compressed;
        // Unix-made entries keep the file mode in the high half of the external attributes.
        e.is_link = (made_by >> 8) == 3 && ((external >> 16) & 0170000) == 0120000;
        entries.push_back(std::move(e));
        pos += kCentralLen + name_len + extra_len + comment_len;
    }
    return entries;
}

Result<std::string> ZipReader::extract(const ZipEntry& entry) const {
    if (entry.method != 0)
        return fail(
            "不支持的压缩方式（method={}）：本应用导出的是「不压缩(存储)」格式。若压缩包由 7-Zip "
            "或系统右键「压缩」生成，请改用「存储/不压缩」模式重新打包：{}",
            entry.method, entry.name);
    // A stored entry's two sizes agree; the data must lie inside the file.
    if (entry.compressed_size != entry.size || entry.data_offset > size_ || entry.size > size_ - entry.data_offset)
        return fail("条目超出文件范围: {}", entry.name);
    auto data = read_at(entry.data_offset, entry.size);
    if (!data) return data;
    // The whole entry is in memory before this test, so a damaged one yields an error and no
    // partial bytes.
    if (crc_of(*data) != entry.crc32) return fail("CRC 校验失败: {}", entry.name);
    return data;
}

Result<void> check_disjoint(std::vector<const ZipEntry*> entries, std::uint64_t file_size) {
    // Sorts the caller's pointers in a copy of the list. Once the entries are in file order,
    // comparing each with the one before is enough.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const ZipEntry* a, const ZipEntry* b) { return a->header_offset < b->header_offset; });
    std::uint64_t end = 0;
    const ZipEntry* before = nullptr;
    for (const ZipEntry* e : entries) {
        if (e->data_offset > file_size || e->compressed_size > file_size - e->data_offset)
            return fail("条目超出文件范围: {}", e->name);
        // Touching is allowed: after an entry ending at 135, a header at 135 passes and one at 134
        // fails. Two records naming the same local header fail as well.
        if (before != nullptr && e->header_offset < end)
            return fail("条目相互重叠: {} 与 {}", before->name, e->name);
        end = e->data_offset + e->compressed_size;
        before = e;
    }
    return {};
}

// Works byte by byte and leaves other bytes from 0x80 up alone, so UTF-8 letters survive:
// "a/b:c.jpg" becomes "a_b_c.jpg".
std::string sanitize_file_name(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (std::size_t i = 0; i < name.size(); ++i) {
        const auto c = static_cast<unsigned char>(name[i]);
        if (c < 0x20 || c == 0x7F || std::string_view("\"*/:<>?\\|").find(static_cast<char>(c)) != std::string_view::npos) {
            out += '_';
        } else if (c == 0xC2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(name[i + 1]) <= 0x9F) {
            out += '_';  // U+0080..U+009F
            // Skips the second byte, so the two-byte control character becomes one underscore.
            ++i;
        } else {
            out += static_cast<char>(c);
        }
    }
    // Also catches the empty name and "..", which would otherwise point at the parent folder.
    // Different names can give the same result, so uniqueness is left to the caller.
    if (out.find_first_not_of(". ") == std::string::npos) return "image";
    return out;
}

}  // namespace qm::service
