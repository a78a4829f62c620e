/*
 * Tests writing and reading of uncompressed ZIP archives, byte by byte as well as through the
 * reader. Most tests build a small archive with the writer, sometimes damage chosen bytes, and
 * then compare what the reader lists or extracts, or the error it gives. Offsets are worked out
 * from the ZIP layout: local headers with their data, then the central directory, then the end
 * record. Command-line unzip and Python's zipfile act as outside judges, so both must be installed
 * where the tests run. The remaining tests cover DOS times, file name cleaning and the overlap
 * check, which need no archive.
 */
#include "service/albums/zip_archive.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include <gtest/gtest.h>

#include "common/temp_dir.hpp"
#include "platform/file_io.hpp"
#include "platform/local_time.hpp"

using namespace qm;
using qm::service::StoredZipWriter;
using qm::service::ZipReader;

namespace {

// ZIP stores numbers with the lowest byte first. Each byte goes through unsigned char because a
// plain char may be signed, and 0xFF would then widen to all ones and overwrite the higher bytes.
std::uint32_t u32(const std::string& b, std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}
std::uint16_t u16(const std::string& b, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8);
}

// The path is built from the directory, and members are initialised in the order they are
// declared, so dir has to stay above path.
struct Archive {
    qm_test::TempDir dir{"qm-zip"};
    std::filesystem::path path = dir / "a.zip";

    // The default stamp is 5 March 2024, 14:00: 0x5865 is 44 × 512 + 3 × 32 + 5 with years counted
    // from 1980, and 0x7000 is 14 × 2048. A failed ASSERT leaves only this helper, not the calling
    // test.
    void write(const std::vector<std::pair<std::string, std::string>>& entries, service::DosDateTime when = {0x7000, 0x5865}) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        StoredZipWriter zip(fd, when);
        for (const auto& [name, data] : entries) ASSERT_TRUE(zip.add_entry(name, data));
        // Writes the directory and the end record, so it has to run after the last entry and
        // before the descriptor is closed.
        ASSERT_TRUE(zip.finish());
        ::close(fd);
    }
    std::string bytes() const { return *platform::read_file(path); }
    void replace(const std::string& b) const { ASSERT_TRUE(platform::write_file_atomic(path, b)); }
    // The directory's error text, or the names read.
    std::string listing() const {
        // The prefixes tell the two stages apart: "open: " means the file itself was refused,
        // "error: " means its directory could not be read.
        auto zip = ZipReader::open(path);
        if (!zip) return "open: " + zip.error().message;
        auto entries = zip->read_directory();
        if (!entries) return "error: " + entries.error().message;
        std::string out;
        for (const auto& e : *entries) out += (out.empty() ? "" : ",") + e.name;
        return out;
    }
    // The index counts entries in directory order. The file is expected to open, and an index past
    // the last entry throws from at().
    std::string extract(std::size_t index) const {
        auto zip = ZipReader::open(path);
        auto entries = zip->read_directory();
        if (!entries) return "error: " + entries.error().message;
        auto data = zip->extract(entries->at(index));
        return data ? *data : "error: " + data.error().message;
    }
};

}  // namespace

TEST(ZipArchive, HeadersDirectoryAndEndRecordHoldTheFieldsWritten) {
    Archive a;
    const std::string image(51'200, 'x');
    a.write({{"images/0001_IMG.jpg", image}, {"manifest.json", "{}"}}, {0x7123, 0x5865});
    const std::string b = a.bytes();
    struct Field { std::size_t at; int width; std::uint32_t want; const char* what; };
    // A local header is 30 bytes plus the name, here 19 bytes, followed by the data, so the second
    // one starts at 30 + 19 + 51,200 = 51,249.
    const std::size_t second = 30 + 19 + image.size();
    const std::size_t dir = second + 30 + 13 + 2;
    // Each central record is 46 bytes plus its name, and no extra fields or comments sit between
    // them. Any such addition by the writer would shift every later offset here.
    const std::size_t end = dir + 46 + 19 + 46 + 13;
    const Field fields[] = {
        {0, 4, 0x04034B50, "local signature"}, {4, 2, 20, "version needed"}, {6, 2, 0, "flags: no UTF-8 bit"},
        {8, 2, 0, "stored"}, {10, 2, 0x7123, "DOS time"}, {12, 2, 0x5865, "DOS date"},
        {18, 4, 51'200, "compressed size"}, {22, 4, 51'200, "size"}, {26, 2, 19, "name length"}, {28, 2, 0, "no extra"},
        {second, 4, 0x04034B50, "second local header"}, {second + 14, 4, 0xA3A6BF43, "CRC-32 of \"{}\""},
        {dir, 4, 0x02014B50, "central signature"}, {dir + 4, 2, 20, "made by"}, {dir + 10, 2, 0, "central stored"},
        {dir + 38, 4, 0, "no attributes"}, {dir + 42, 4, 0, "first local header at 0"},
        {dir + 46 + 19 + 42, 4, static_cast<std::uint32_t>(second), "second local header offset"},
        {end, 4, 0x06054B50, "end signature"}, {end + 8, 2, 2, "entries on disk"}, {end + 10, 2, 2, "entries"},
        {end + 12, 4, static_cast<std::uint32_t>(end - dir), "directory size"},
        {end + 16, 4, static_cast<std::uint32_t>(dir), "directory offset = sum of local parts"},
        {end + 20, 2, 0, "no comment"},
    };
    // Has to stop the test on failure, since the reads below index the string without bounds
    // checks. It also shows that nothing follows the 22-byte end record.
    ASSERT_EQ(b.size(), end + 22);
    for (const auto& f : fields) EXPECT_EQ(f.width == 4 ? u32(b, f.at) : u16(b, f.at), f.want) << f.what;
    // The CRC sits at byte 14 of a local header but at byte 16 of a central record, which has an
    // additional version field in front.
    EXPECT_EQ(u32(b, 14), u32(b, dir + 16)) << "local and central CRC agree";
    EXPECT_EQ(a.listing(), "images/0001_IMG.jpg,manifest.json");
    EXPECT_EQ(a.extract(0), image);
    EXPECT_EQ(a.extract(1), "{}");
}

TEST(ZipArchive, DosTimeIsTheLocalWallClock) {
    // Built from local time, so the expected values hold in whatever time zone the test runs.
    const auto instant = platform::from_local({2024, 3, 5, 14, 37, 59});
    ASSERT_TRUE(instant);
    const auto got = service::dos_date_time(instant->time_since_epoch().count());
    // DOS time has two-second steps: 59 seconds are stored as 29 and read back as 58.
    EXPECT_EQ(got.time, 14 * 2048 + 37 * 32 + 59 / 2);
    EXPECT_EQ(got.date, (2024 - 1980) * 512 + 3 * 32 + 5);
    // 33 is 0 × 512 + 1 × 32 + 1, the smallest valid date, as months and days count from 1.
    EXPECT_EQ(service::dos_date_time(0).date, 33) << "before 1980 clamps to 1980-01-01";
}

TEST(ZipArchive, EmptyEntryHasCrcZeroAndExtractsEmpty) {
    Archive a;
    a.write({{"empty.jpg", ""}});
    EXPECT_EQ(u32(a.bytes(), 14), 0u);
    EXPECT_EQ(a.extract(0), "");
}

TEST(ZipArchive, DebianUnzipListsAndTestsOurArchive) {
    Archive a;
    a.write({{"images/0001_照片.jpg", std::string(51'200, 'q')}, {"manifest.json", "{\"name\": \"x\"}"}});
    // Output goes to a file because std::system returns only a status; errors are sent there too,
    // so they show up in the failure message.
    const std::string list = "unzip -l '" + a.path.string() + "' > '" + (a.dir / "list.txt").string() + "' 2>&1";
    ASSERT_EQ(std::system(list.c_str()), 0);
    const std::string listed = *platform::read_file(a.dir / "list.txt");
    EXPECT_NE(listed.find("manifest.json"), std::string::npos) << listed;
    EXPECT_NE(listed.find("2 files"), std::string::npos) << listed;
    const std::string test = "unzip -tq '" + a.path.string() + "' > /dev/null 2>&1";
    EXPECT_EQ(std::system(test.c_str()), 0) << "unzip -t verifies every CRC";
}

TEST(ZipArchive, HostileAndDamagedArchivesFailWithTheirTexts) {
    Archive a;
    a.write({{"a.jpg", "hello"}, {"manifest.json", "{}"}});
    const std::string good = a.bytes();
    // Two local parts come before the directory: 30 + 5 + 5 bytes for a.jpg and 30 + 13 + 2 for
    // manifest.json, 85 in all.
    const std::size_t dir = 30 + 5 + 5 + 30 + 13 + 2;
    const std::size_t end = good.size() - 22;
    // Returns a damaged copy with four bytes overwritten, lowest first, and leaves the good
    // archive alone, so each case has only one fault.
    auto patched32 = [&](std::size_t at, std::uint32_t v) {
        std::string b = good;
        for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
        return b;
    };
    struct Case { std::string bytes; std::string want; const char* why; };
    std::string flipped = good;
    // Byte 35 is the first one after the header and name, so "hello" becomes "Jello" while the
    // stored CRC still belongs to the old text.
    flipped[30 + 5] = 'J';
    // An end record takes 22 bytes, so 21 is too small for any archive and 22 is the first size
    // that gets searched. Within a central record, +24 is the uncompressed size and +42 the local
    // header offset; within the end record, +12 and +16 are the directory's size and offset. The
    // last case raises the low byte of the entry count from 2 to 5.
    const Case cases[] = {
        {std::string(21, '\0'), "error: 文件过小，不是有效的 ZIP 压缩包", "21 bytes"},
        {std::string(22, '\0'), "error: 未找到 ZIP 结束标记", "22 bytes, no signature"},
        {good.substr(0, good.size() - 3), "error: 未找到 ZIP 结束标记", "truncated end record"},
        {patched32(end + 16, 0x7FFFFFF0), "error: 中央目录超出文件范围", "directory offset beyond the file"},
        {patched32(end + 12, 0x7FFFFFF0), "error: 中央目录超出文件范围", "directory size beyond the file: nothing allocated"},
        {patched32(dir + 42, 0x7FFFFFF0), "error: 本地文件头错误: a.jpg", "local header beyond the file"},
        {patched32(dir + 42, 3), "error: 本地文件头错误: a.jpg", "local header offset off its signature"},
        {patched32(dir + 24, 0xFFFFFFFF), "error: 暂不支持 ZIP64 格式的压缩包: a.jpg", "ZIP64 marker"},
        {good.substr(0, end) + good.substr(end, 10) + "\x05" + good.substr(end + 11), "a.jpg,manifest.json",
         "more entries claimed than present: those present"},
    };
    for (const auto& c : cases) {
        a.replace(c.bytes);
        EXPECT_EQ(a.listing(), c.want) << c.why;
    }
    a.replace(flipped);
    EXPECT_EQ(a.extract(0), "error: CRC 校验失败: a.jpg");
    a.replace(patched32(dir + 24, 0x7FFFFFF0));
    EXPECT_EQ(a.extract(0), "error: 条目超出文件范围: a.jpg") << "a size beyond the file is refused before allocating";
    std::string deflated = good;
    // Method 8 is deflate. It is set in both the local header and the central record so that the
    // two agree, and the method is the only reason left to refuse the entry.
    deflated[8] = 8;
    deflated[dir + 10] = 8;
    a.replace(deflated);
    EXPECT_EQ(a.listing(), "a.jpg,manifest.json") << "listed; refused only when extracted";
    EXPECT_EQ(a.extract(0),
              "error: 不支持的压缩方式（method=8）：本应用导出的是「不压缩(存储)」格式。若压缩包由 7-Zip "
              "或系统右键「压缩」生成，请改用「存储/不压缩」模式重新打包：a.jpg");
}

TEST(ZipArchive, OnlyARegularFileOpens) {
    qm_test::TempDir dir{"qm-zip"};
    // Opening a FIFO for reading normally waits for a writer, so a blocking open would hang the
    // test here. A directory can be opened read-only on POSIX, which is why a successful open
    // doesn't prove a regular file.
    ASSERT_EQ(::mkfifo((dir / "fifo.zip").c_str(), 0600), 0);
    std::filesystem::create_directory(dir / "folder.zip");
    for (const char* name : {"fifo.zip", "folder.zip"}) {
        auto zip = ZipReader::open(dir / name);  // a FIFO without a writer must not block
        ASSERT_FALSE(zip) << name;
        EXPECT_EQ(zip.error().message, std::strerror(EINVAL)) << name;
    }
}

TEST(ZipArchive, CommentsAndBadNamesAreRead) {
    Archive a;
    a.write({{std::string("bad\xFF.jpg"), "x"}});
    std::string b = a.bytes();
    EXPECT_EQ(a.listing(), "bad\xEF\xBF\xBD.jpg") << "invalid UTF-8 becomes U+FFFD";
    // A comment that holds the end signature itself: the occurrence nearest the end wins.
    std::string end = b.substr(b.size() - 22);
    // Copied before the comment length is filled in, so this decoy states a length of 0 although
    // 30 spaces follow it. The reader takes it all the same: being nearest the end decides, not a
    // matching length.
    std::string fake = end;
    // Byte 19 is the highest byte of the directory offset stored at 16 to 19.
    fake[19] = 0x7F;  // a directory offset far beyond the file
    std::string comment = fake + std::string(30, ' ');
    // The length is 22 + 30 = 52, stored low byte first at bytes 20 and 21.
    end[20] = static_cast<char>(comment.size() & 0xFF);
    end[21] = static_cast<char>(comment.size() >> 8);
    std::string with_comment = b.substr(0, b.size() - 22) + end + comment;
    a.replace(with_comment);
    EXPECT_EQ(a.listing(), "error: 中央目录超出文件范围") << "the signature nearest the end is taken";
    // 65,535 is the largest length the two-byte field can hold, so the reader has to search back
    // 22 + 65,535 bytes from the end to find the signature.
    std::string plain_comment = b.substr(0, b.size() - 22) + end.substr(0, 20) + std::string("\xFF\xFF", 2) +
                                std::string(65'535, 'c');
    a.replace(plain_comment);
    EXPECT_EQ(a.listing(), "bad\xEF\xBF\xBD.jpg") << "a comment of 65,535 bytes";
}

TEST(ZipArchive, WriterRefusesToWrapTheEntryCount) {
    Archive a;
    const int fd = ::open(a.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    StoredZipWriter zip(fd, {});
    // The count field has 16 bits, and its top value 65,535 is the ZIP64 marker, so 65,534 is the
    // last count that can be written plainly. Reusing one name shows that the writer accepts
    // duplicates.
    for (std::uint32_t i = 0; i < service::kZipMaxEntries; ++i) ASSERT_TRUE(zip.add_entry("e", ""));
    auto over = zip.add_entry("e", "");
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message, "压缩包超出 ZIP 格式上限（65534 个条目或 4 GiB）");
    // A refused entry leaves the writer usable: the archive can still be finished and holds all
    // the entries accepted before.
    ASSERT_TRUE(zip.finish());
    ::close(fd);
    auto reader = ZipReader::open(a.path);
    EXPECT_EQ(reader->read_directory()->size(), service::kZipMaxEntries);
}

TEST(ZipArchive, SanitizedNames) {
    struct Case { std::string in; std::string want; };
    // Forbidden characters and control codes each become one underscore, including U+0085, which
    // takes two bytes in UTF-8. Chinese text and inner spaces stay. Names that come down to
    // nothing or only dots, such as " . ", turn into "image".
    const Case cases[] = {
        {"a:b*c?.jpg", "a_b_c_.jpg"},   {"家人 2024 春节", "家人 2024 春节"}, {"", "image"}, {".", "image"},
        {"..", "image"},                {" . ", "image"},                     {"a/b\\c|d", "a_b_c_d"},
        {"x\x01y\x7F", "x_y_"},         {"\xC2\x85z", "_z"},                  {"<\"q\">", "__q__"},
    };
    for (const auto& c : cases) EXPECT_EQ(service::sanitize_file_name(c.in), c.want) << c.in;
}

// Names that are not ASCII say they are UTF-8 (general-purpose bit 11), in the local header and
// the directory, so outside tools show 家人 and not mojibake; ASCII names stay unflagged.
TEST(ZipArchive, NonAsciiNamesCarryTheUtf8Flag) {
    Archive a;
    a.write({{"images/0001_家人.jpg", "x"}, {"manifest.json", "{}"}});
    const std::string b = a.bytes();
    // size() counts bytes, not characters, which is what the header offset needs: each Chinese
    // character takes three. The final 1 is the entry's single data byte.
    const std::size_t second_local = 30 + std::string("images/0001_家人.jpg").size() + 1;
    EXPECT_EQ(u16(b, 6), 0x0800) << "local header of the Chinese name";
    EXPECT_EQ(u16(b, second_local + 6), 0) << "local header of manifest.json";
    auto zip = ZipReader::open(a.path);
    auto entries = zip->read_directory();
    ASSERT_TRUE(entries);
    EXPECT_TRUE(entries->at(0).utf8_name);
    EXPECT_FALSE(entries->at(1).utf8_name);
    // Python decodes unflagged names as code page 437, so the right characters come out only if
    // the flag is set. Its print adds the newline expected below.
    const std::string list = "/usr/bin/python3 -c \"import zipfile,sys; print(zipfile.ZipFile(sys.argv[1]).namelist()[0])\" '" +
                             a.path.string() + "' > '" + (a.dir / "names.txt").string() + "'";
    ASSERT_EQ(std::system(list.c_str()), 0);
    EXPECT_EQ(*platform::read_file(a.dir / "names.txt"), "images/0001_家人.jpg\n") << "as Python's zipfile reads it";
}

TEST(ZipArchive, EntriesThatShareBytesOrLeaveTheFileAreRefused) {
    // Sets both sizes alike, as for stored data. An entry takes up the bytes from its local header
    // to the end of its data.
    auto entry = [](const char* name, std::uint64_t header, std::uint64_t data, std::uint64_t size) {
        service::ZipEntry e;
        e.name = name;
        e.header_offset = header;
        e.data_offset = data;
        e.size = e.compressed_size = size;
        return e;
    };
    struct Case { std::vector<service::ZipEntry> entries; std::string want; const char* why; };
    // Entry a covers bytes 0 to 134 (35 + 100), so a header at 135 just fits and one at 134 shares
    // the last byte. In the final case the data would end at 1,035, far past the 200-byte file.
    const Case cases[] = {
        {{entry("a", 0, 35, 100), entry("b", 135, 170, 10)}, "", "back to back"},
        {{entry("b", 135, 170, 10), entry("a", 0, 35, 100)}, "", "in any order"},
        {{entry("a", 0, 35, 100), entry("b", 0, 35, 100)}, "条目相互重叠: a 与 b", "two records of one local header"},
        {{entry("a", 0, 35, 100), entry("b", 134, 169, 10)}, "条目相互重叠: a 与 b", "one byte shared"},
        {{entry("a", 0, 35, 100), entry("big", 40, 75, 50)}, "条目相互重叠: a 与 big", "a header inside another's data"},
        {{entry("a", 0, 35, 1000)}, "条目超出文件范围: a", "data past the end"},
    };
    for (const auto& c : cases) {
        // The check takes pointers, so they must refer to the entries held in the case itself; the
        // loop uses references because pointers to copies would dangle.
        std::vector<const service::ZipEntry*> ptrs;
        for (const auto& e : c.entries) ptrs.push_back(&e);
        auto r = service::check_disjoint(ptrs, 200);
        EXPECT_EQ(r ? std::string() : r.error().message, c.want) << c.why;
    }
}
