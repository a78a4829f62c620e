/*
 * Exercises album export to ZIP, import back into a folder, and the plain text and backup writers,
 * all on real files in a temporary folder. Export turns a list of photo paths into numbered
 * entries plus a manifest.json; import reads that manifest, picks the entries it names and places
 * them in a folder derived from the album's name. Several tests build archives by hand, or patch
 * the bytes of a finished one, to reach states the exporter does not produce. Refusals are checked
 * twice over: by their message and by what is left on disk.
 */
#include "service/albums/album_archive.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include <gtest/gtest.h>

#include "common/temp_dir.hpp"
#include "service/albums/zip_archive.hpp"
#include "platform/file_io.hpp"
#include "platform/local_time.hpp"
#include "records/json_codec.hpp"
#include "service/library/backup_files.hpp"

using namespace qm;
using namespace qm::service;
namespace fs = std::filesystem;

namespace {

// GoogleTest builds a new fixture for each test, so each starts with its own folder. The imported
// path is derived from dir and must stay declared after it. It is only a path at first; nothing
// here creates the folder.
struct AlbumFiles : ::testing::Test {
    qm_test::TempDir dir{"qm-album"};
    fs::path imported = dir / "imported_albums";

    // Fills the file with one repeated character, so a later read can tell which source a photo
    // came from even when two share a base name.
    std::string photo(const std::string& rel, char fill) {
        const fs::path p = dir / rel;
        fs::create_directories(p.parent_path());
        EXPECT_TRUE(platform::write_file_atomic(p, std::string(51'200, fill)));
        return p.string();
    }
    // Joins the entry names in the order the reader returns them, so a comparison also checks
    // order. The results are dereferenced unchecked: call it only on an archive already known to
    // be readable.
    std::string names_in(const fs::path& zip) {
        auto r = service::ZipReader::open(zip);
        auto entries = r->read_directory();
        std::string out;
        for (const auto& e : *entries) out += (out.empty() ? "" : ",") + e.name;
        return out;
    }
    std::string entry(const fs::path& zip, const std::string& name) {
        auto r = service::ZipReader::open(zip);
        const auto entries = r->read_directory();
        for (const auto& e : *entries)
            if (e.name == name) return *r->extract(e);
        return "<none>";
    }
    // Runs a shell line in the test folder.
    void sh(const std::string& line) { ASSERT_EQ(std::system(("cd '" + dir.path.string() + "' && " + line).c_str()), 0) << line; }
};

}  // namespace

TEST_F(AlbumFiles, ExportListsEntriesAndManifestAndImportsBack) {
    const auto a = photo("x/IMG_1.jpg", 'a');
    const auto b = photo("y/IMG_1.jpg", 'b');
    const auto c = photo("z/c:d.png", 'c');
    const fs::path zip = dir / "out.zip";
    // The repeated photo and the empty path drop out, and the cover, which is not in the list, is
    // added at the end. Five inputs (a, b, a, "" and c) thus count as three requested and three
    // written, with none skipped.
    auto r = write_album_zip({zip, "家/人:2024", {a, b, a, ""}, c});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(json::to_text(*r), R"({"written":3,"skipped":0,"requested":3})");
    // The position prefix keeps the two IMG_1.jpg files apart, and the colon in c:d.png becomes an
    // underscore.
    EXPECT_EQ(names_in(zip), "images/0001_IMG_1.jpg,images/0002_IMG_1.jpg,images/0003_c_d.png,manifest.json");
    const std::string manifest = entry(zip, "manifest.json");
    EXPECT_TRUE(manifest.starts_with("{\n  \"cover\": \"images/0003_c_d.png\",\n  \"exportedAt\": \"")) << manifest;
    // The manifest keeps the album name as given, slash and colon included; only the folder made
    // on import has them replaced.
    EXPECT_NE(manifest.find("+00:00\",\n  \"name\": \"家/人:2024\",\n  \"photos\": [\n    \"images/0001_IMG_1.jpg\""),
              std::string::npos)
        << manifest;
    EXPECT_TRUE(manifest.ends_with("],\n  \"type\": \"photo-album-zip\"\n}")) << manifest;

    auto album = read_album_zip(zip, imported);
    ASSERT_TRUE(album) << album.error().message;
    // Both the slash and the colon turn into underscores, so the name makes one folder directly
    // under imported and no nested path.
    const std::string folder = (imported / "家_人_2024").generic_string();
    EXPECT_EQ(album->name, "家/人:2024");
    EXPECT_EQ(album->photos, (std::vector<std::string>{folder + "/0001_IMG_1.jpg", folder + "/0002_IMG_1.jpg",
                                                       folder + "/0003_c_d.png"}));
    EXPECT_EQ(album->cover, folder + "/0003_c_d.png");
    // Reads the second photo because both sources were called IMG_1.jpg: its bytes prove that the
    // entries were not mixed up.
    EXPECT_EQ(*platform::read_file(album->photos[1]), std::string(51'200, 'b'));
    auto again = read_album_zip(zip, imported);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->photos, album->photos) << "a second import replaces the same files";
}

TEST_F(AlbumFiles, AnotherAlbumOfTheSameNameNeverWritesOverTheFirstOnesPhotos) {
    // Exported archives number their entries by position, so two albums named alike share names.
    const fs::path first = dir / "first.zip";
    const fs::path second = dir / "second.zip";
    ASSERT_TRUE(write_album_zip({first, "Trip", {photo("a/IMG_1.jpg", 'a'), photo("a/IMG_2.jpg", 'c')}, std::nullopt}));
    ASSERT_TRUE(write_album_zip({second, "Trip", {photo("b/IMG_1.jpg", 'b')}, std::nullopt}));
    const std::string folder = (imported / "Trip").generic_string();

    auto one = read_album_zip(first, imported);
    ASSERT_TRUE(one) << one.error().message;
    auto two = read_album_zip(second, imported);
    ASSERT_TRUE(two) << two.error().message;
    EXPECT_EQ(one->photos, (std::vector<std::string>{folder + "/0001_IMG_1.jpg", folder + "/0002_IMG_2.jpg"}));
    // 0001_IMG_1.jpg is already there with other bytes, so this one gets " (2)" before its
    // extension.
    EXPECT_EQ(two->photos, (std::vector<std::string>{folder + "/0001_IMG_1 (2).jpg"}));
    EXPECT_EQ(*platform::read_file(one->photos[0]), std::string(51'200, 'a')) << "the first album's photo is kept";
    EXPECT_EQ(*platform::read_file(two->photos[0]), std::string(51'200, 'b'));

    // Each archive imported again finds its own photos and adds no file.
    EXPECT_EQ(read_album_zip(first, imported)->photos, one->photos);
    EXPECT_EQ(read_album_zip(second, imported)->photos, two->photos);
    // Four imports leave three files: two from the first archive and one from the second.
    EXPECT_EQ(std::distance(fs::directory_iterator(imported / "Trip"), fs::directory_iterator()), 3);
}

// An export reads only photos inside the scope: one outside (the cover too) refuses the whole
// export before anything is written; a photo that is gone is not asked about and is skipped.
TEST_F(AlbumFiles, ExportChecksEveryPhotoItWouldReadAgainstTheScope) {
    const auto in = photo("lib/in.jpg", 'i');
    const auto out = photo("elsewhere/out.jpg", 'o');
    const std::string gone = (dir / "lib" / "gone.jpg").string();
    const fs::path zip = dir / "album.zip";
    // Collects each path the check is asked about, so the loop can prove that the missing photo
    // was not among them.
    std::vector<std::string> asked;
    const ScopeCheck scope = [&](const fs::path& p) -> Result<fs::path> {
        asked.push_back(p.string());
        if (p.string().starts_with((dir / "lib").string())) return p;
        return fail(ErrorCode::invalid_argument, "路径不在允许的范围内: {}", p.string());
    };
    // want is only the start of the result, because the refusal message goes on with a path that
    // differs from run to run.
    struct Case { std::vector<std::string> photos; std::optional<std::string> cover; const char* want; };
    const Case cases[] = {
        {{in, out}, std::nullopt, "error 路径不在允许的范围内: "},
        {{in}, out, "error 路径不在允许的范围内: "},
        {{in, gone}, std::nullopt, R"({"written":1,"skipped":1,"requested":2})"},
    };
    for (const auto& c : cases) {
        asked.clear();
        // Clears the archive of the previous row; otherwise the existence check below could pass
        // or fail on an old file.
        fs::remove(zip);
        const auto r = write_album_zip({zip, "a", c.photos, c.cover}, scope);
        const std::string got = r ? json::to_text(*r) : "error " + r.error().message;
        EXPECT_TRUE(got.starts_with(c.want)) << got;
        // The archive must exist exactly when the export succeeded, so a refusal leaves no partial
        // file behind.
        EXPECT_EQ(fs::exists(zip), r.has_value()) << got;
        EXPECT_EQ(std::count(asked.begin(), asked.end(), gone), 0) << "a missing photo is left to the export";
    }
}

TEST_F(AlbumFiles, ExportFailuresKeepTheOldArchive) {
    const fs::path zip = dir / "old.zip";
    ASSERT_TRUE(platform::write_file_atomic(zip, "old"));
    // Two failures with different messages: here nothing is left to export once the empty paths
    // are dropped, while below a photo is asked for but its file is missing.
    auto none = write_album_zip({zip, "n", {"", ""}, std::nullopt});
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message, "相册没有可导出的照片");
    auto gone = write_album_zip({zip, "n", {(dir / "missing.jpg").string()}, std::nullopt});
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().message, "没有可导出的照片文件（原图可能已被移动或删除）");
    EXPECT_EQ(*platform::read_file(zip), "old");
    // The count of 1 is old.zip itself. This has to run before the photos below are created in the
    // same folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 1) << "no temp file left";
    const auto a = photo("a.jpg", 'a');
    const auto c = photo("c.jpg", 'c');
    // The middle photo is missing and is also the cover. Numbers follow the requested position,
    // not the written count, so the names jump from 0001 to 0003. The cover is already in the list
    // and does not raise the requested count of 3; having no entry, it becomes null in the
    // manifest.
    auto some = write_album_zip({zip, "n", {a, (dir / "b.jpg").string(), c}, (dir / "b.jpg").string()});
    ASSERT_TRUE(some);
    EXPECT_EQ(json::to_text(*some), R"({"written":2,"skipped":1,"requested":3})");
    EXPECT_EQ(names_in(zip), "images/0001_a.jpg,images/0003_c.jpg,manifest.json");
    EXPECT_NE(entry(zip, "manifest.json").find("\"cover\": null"), std::string::npos);
}

TEST_F(AlbumFiles, HostileArchivesAreRefusedOrFiltered) {
    // Path tricks, a non-image and a repeated base name, all listed in the manifest.
    {
        const fs::path hostile = dir / "hostile.zip";
        const int fd = ::open(hostile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        // The writer works on a descriptor opened here, and the test closes it itself after
        // finish().
        service::StoredZipWriter zip(fd, {});
        const std::string img(51'200, 'p');
        for (const char* name : {"../../p.jpg", "sub/p.jpg", "evil.sh", "C:\\win\\w.jpg", "/abs/.."})
            ASSERT_TRUE(zip.add_entry(name, img));
        // Apart from the entries above, the list holds a name with no entry, a number and a
        // repeat, each of which must be passed over without failing the import. The doubled
        // backslashes are JSON escapes and decode to the same name as the C:\win entry.
        ASSERT_TRUE(zip.add_entry("manifest.json",
                                  R"({"name":"../../x","cover":"sub/p.jpg","photos":["../../p.jpg","sub/p.jpg",)"
                                  R"("evil.sh","C:\\win\\w.jpg","/abs/..","missing.jpg",7,"../../p.jpg"]})"));
        ASSERT_TRUE(zip.finish());
        ::close(fd);
    }
    auto album = read_album_zip(dir / "hostile.zip", imported);
    ASSERT_TRUE(album) << album.error().message;
    // The slashes of "../../x" become underscores, which turns a climbing path into one plain
    // folder name.
    const std::string folder = (imported / ".._.._x").generic_string();
    // Only the last part of each entry name is used, with a backslash also counting as a
    // separator. "../../p.jpg" gives p.jpg, "sub/p.jpg" then has to become "p (2).jpg", and the
    // C:\win name gives w.jpg.
    EXPECT_EQ(album->photos, (std::vector<std::string>{folder + "/p.jpg", folder + "/p (2).jpg", folder + "/w.jpg"}));
    EXPECT_EQ(album->cover, folder + "/p (2).jpg");
    EXPECT_EQ(std::distance(fs::directory_iterator(imported / ".._.._x"), fs::directory_iterator()), 3)
        << "nothing outside the album folder, no script, no \"image\" from a name without a file part";
    // One entry under imported means that no second folder or stray file was made beside the
    // album's own.
    EXPECT_EQ(std::distance(fs::directory_iterator(imported), fs::directory_iterator()), 1);

    // The two p.jpg files are identical copies, so the later import shows that two entries of one
    // archive stay two photos even when their bytes match.
    sh("mkdir -p in/sub && head -c 51200 /dev/urandom > in/p.jpg && cp in/p.jpg in/sub/p.jpg && ln -s /etc/passwd in/link.jpg");
    // Each call starts a new shell in the test folder, hence the repeated cd. The -0 option stores
    // entries uncompressed, and -y keeps the link as a link instead of packing the file it points
    // to.
    sh("cd in && printf '%s' '{\"photos\":[\"link.jpg\"]}' > manifest.json && zip -0 -q -y ../link.zip link.jpg manifest.json");
    EXPECT_EQ(read_album_zip(dir / "link.zip", imported).error().message, "压缩包中没有可导入的照片")
        << "a link entry is never written";
    sh("cd in && printf '%s' '{\"photos\":[\"p.jpg\",\"sub/p.jpg\"]}' > manifest.json && zip -0 -q ../dup.zip p.jpg sub/p.jpg manifest.json");
    auto dup = read_album_zip(dir / "dup.zip", imported);
    ASSERT_TRUE(dup) << dup.error().message;
    // These manifests carry no name, so the import falls back to this default folder.
    const std::string dflt = (imported / "导入的相册").generic_string();
    EXPECT_EQ(dup->photos, (std::vector<std::string>{dflt + "/p.jpg", dflt + "/p (2).jpg"}));

    // Without -0 the entries may be deflated, which the reader refuses. The manifest is the one
    // left by the previous command, and the import stops at reading it, before any photo.
    sh("cd in && zip -q -9 ../deflated.zip p.jpg manifest.json");
    struct Case { fs::path zip; std::string want; };
    const Case cases[] = {
        {dir / "deflated.zip", "读取 manifest.json 失败: 不支持的压缩方式（method=8）"},
        {dir / "in" / "p.jpg", "解析压缩包失败: 未找到 ZIP 结束标记"},
        {dir / "nothing.zip", "打开压缩包失败: No such file or directory"},
    };
    for (const auto& c : cases) {
        auto r = read_album_zip(c.zip, imported);
        ASSERT_FALSE(r) << c.zip;
        // Compares only as many characters as want has, so a message may carry further detail
        // after it.
        EXPECT_EQ(r.error().message.substr(0, c.want.size()), c.want) << r.error().message;
    }
    // A valid manifest whose only photo has no entry ends in the same message as the link case:
    // nothing could be imported.
    sh("cd in && printf '%s' '{\"photos\":[\"missing.jpg\"]}' > manifest.json && zip -0 -q ../empty.zip manifest.json");
    EXPECT_EQ(read_album_zip(dir / "empty.zip", imported).error().message, "压缩包中没有可导入的照片");
    sh("cd in && printf '%s' 'not json' > manifest.json && zip -0 -q ../bad.zip manifest.json");
    EXPECT_TRUE(read_album_zip(dir / "bad.zip", imported).error().message.starts_with("manifest.json 解析失败: "));
}

TEST_F(AlbumFiles, TextFilesAndBackupsAreTheBytesGiven) {
    const std::string content = "{\"tags\":{\"猫\":[\"/a.jpg\"]}}";
    ASSERT_TRUE(save_text_file(dir / "a.json", content));
    EXPECT_EQ(*load_text_file(dir / "a.json"), content);
    // The first byte opens a two-byte UTF-8 sequence and the second cannot continue it, so loading
    // must fail instead of returning altered text.
    ASSERT_TRUE(platform::write_file_atomic(dir / "legacy.txt", "\xC4\xE3\xBA\xC3"));
    EXPECT_EQ(load_text_file(dir / "legacy.txt").error().message, "stream did not contain valid UTF-8");

    // One time value serves both writes. With a separate clock reading for each, the second could
    // change in between and the names would differ.
    const auto now = std::chrono::system_clock::now();
    auto first = write_backup_to_dir(dir.path, "one", now);
    auto second = write_backup_to_dir(dir.path, "", now);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(*first, *second) << "one second, one name";
    EXPECT_EQ(*first, backup_file_name(now));
    EXPECT_EQ(*platform::read_file(dir / *first), "") << "the second replaced the first; empty content, empty file";
    // The folder has to exist already: the backup writer reports a missing one, or a plain file in
    // its place, and does not create it.
    EXPECT_EQ(write_backup_to_dir(dir / "no", "x").error().message, "目录不存在: " + (dir / "no").string());
    EXPECT_EQ(write_backup_to_dir(dir / "a.json", "x").error().message, "路径不是目录: " + (dir / "a.json").string());
    ASSERT_TRUE(write_backup_to_file(dir / "a.json", content + "\n"));
    EXPECT_EQ(*platform::read_file(dir / "a.json"), content + "\n");
    // For a file target, the message names the missing parent folder, not the file.
    EXPECT_EQ(write_backup_to_file(dir / "no" / "b.json", "x").error().message, "目录不存在: " + (dir / "no").string());
}

TEST(BackupFileName, FollowsTheLocalClock) {
    // The time is built from local fields and formatted back to local fields, so the expected text
    // does not depend on the machine's zone. The single-digit values show the zero padding.
    const auto t = platform::from_local({2025, 1, 2, 3, 4, 5});
    ASSERT_TRUE(t);
    EXPECT_EQ(backup_file_name(*t), "quillmere-backup-20250102-030405.json");
}

// Sizes an archive claims beyond the caps are refused before anything is allocated or written.
TEST_F(AlbumFiles, ClaimedSizesBeyondTheCapsAreRefused) {
    // Writes a valid archive and then changes only the directory record of one entry, so the
    // claimed size no longer agrees with the bytes really stored.
    auto archive_claiming = [&](const std::string& name, std::uint32_t claimed) {
        const fs::path zip = dir / (name + ".zip");
        const int fd = ::open(zip.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        service::StoredZipWriter w(fd, {});
        EXPECT_TRUE(w.add_entry("p.jpg", std::string(51'200, 'p')));
        EXPECT_TRUE(w.add_entry("manifest.json", R"({"photos":["p.jpg"]})"));
        EXPECT_TRUE(w.finish());
        ::close(fd);
        std::string b = *platform::read_file(zip);
        // The central record of `name`: both sizes at offsets 20 and 24.
        std::size_t rec = b.find(std::string("PK\x01\x02", 4));
        // A central record has 46 fixed bytes before its file name, so comparing there finds the
        // record of the wanted entry among the signatures.
        while (rec != std::string::npos && b.compare(rec + 46, name.size(), name) != 0)
            rec = b.find(std::string("PK\x01\x02", 4), rec + 4);
        EXPECT_NE(rec, std::string::npos);
        // ZIP numbers are little-endian, so the lowest byte goes first: 0x30000000 is written as
        // 00 00 00 30. Compressed and plain size get the same value, as a stored entry requires.
        for (std::size_t off : {20u, 24u})
            for (int i = 0; i < 4; ++i) b[rec + off + i] = static_cast<char>((claimed >> (8 * i)) & 0xFF);
        EXPECT_TRUE(platform::write_file_atomic(zip, b));
        return zip;
    };
    auto big_photo = read_album_zip(archive_claiming("p.jpg", 0x30000000), imported);
    ASSERT_FALSE(big_photo);
    EXPECT_EQ(big_photo.error().message, "照片过大: p.jpg");
    // 2u << 20 is 2,097,152, the number the message reports. The manifest's limit is thus reached
    // far below the 805,306,368 bytes claimed for the photo above.
    auto big_manifest = read_album_zip(archive_claiming("manifest.json", 2u << 20), imported);
    ASSERT_FALSE(big_manifest);
    EXPECT_EQ(big_manifest.error().message, "读取 manifest.json 失败: 文件过大（2097152 字节）");
    EXPECT_FALSE(fs::exists(imported / "导入的相册" / "p.jpg"));
}

// An import that fails part-way (a damaged entry, a photo too large) writes nothing: a fresh album
// leaves no folder, and an album imported before under the same name keeps its files.
TEST_F(AlbumFiles, AFailedImportLeavesTheAlbumFolderAsItWas) {
    // Builds an archive of three photos. With damage_last set, the first two stay intact and only
    // the third fails its checksum, so the failure comes when earlier photos could already have
    // been written. The album name goes into the JSON unescaped, so pass plain names only.
    auto archive = [&](const std::string& file, const std::string& album, bool damage_last) {
        const fs::path zip = dir / file;
        const int fd = ::open(zip.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        service::StoredZipWriter w(fd, {});
        EXPECT_TRUE(w.add_entry("p.jpg", std::string(51'200, 'b')));
        EXPECT_TRUE(w.add_entry("q.jpg", std::string(51'200, 'q')));
        EXPECT_TRUE(w.add_entry("r.jpg", std::string(51'200, 'r')));
        EXPECT_TRUE(w.add_entry("manifest.json", R"({"name":")" + album + R"(","photos":["p.jpg","q.jpg","r.jpg"]})"));
        EXPECT_TRUE(w.finish());
        ::close(fd);
        if (damage_last) {
            std::string b = *platform::read_file(zip);
            // The search finds the full run of 'r' bytes, which is the photo's data and not its
            // name; 100 bytes further is still well inside it.
            b[b.find(std::string(51'200, 'r')) + 100] = 'x';  // r.jpg's data, not its CRC
            EXPECT_TRUE(platform::write_file_atomic(zip, b));
        }
        return zip;
    };
    const fs::path trip = imported / "Trip";
    fs::create_directories(trip);
    // Stands for a photo from an earlier import. Its 'a' bytes differ from the 'b' bytes of the
    // p.jpg in the archives, so overwriting would show.
    ASSERT_TRUE(platform::write_file_atomic(trip / "p.jpg", std::string(51'200, 'a')));

    struct Case { std::string album; std::string want; const char* why; };
    const Case cases[] = {
        {"Trip", "CRC 校验失败: r.jpg", "an album imported before keeps its files"},
        {"Fresh", "CRC 校验失败: r.jpg", "a new album leaves no folder"},
    };
    for (const auto& c : cases) {
        auto r = read_album_zip(archive(c.album + ".zip", c.album, true), imported);
        ASSERT_FALSE(r) << c.why;
        EXPECT_EQ(r.error().message, c.want) << c.why;
    }
    // Compares inside EXPECT_TRUE, so a failure does not print two strings of 51,200 characters.
    EXPECT_TRUE(*platform::read_file(trip / "p.jpg") == std::string(51'200, 'a')) << "the earlier import's photo stays";
    std::vector<std::string> left;
    for (const auto& e : fs::recursive_directory_iterator(imported)) left.push_back(fs::relative(e.path(), imported).string());
    // Directory iteration has no fixed order, so the list is sorted before it is compared.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"Trip", "Trip/p.jpg"})) << "no new album folder, no staged file";

    // The same archive without damage does import, which shows that the refusals above came from
    // the changed byte alone.
    auto whole = read_album_zip(archive("Trip-whole.zip", "Trip", false), imported);
    ASSERT_TRUE(whole) << whole.error().message;
    EXPECT_TRUE(*platform::read_file(trip / "p.jpg") == std::string(51'200, 'a')) << "a whole import writes over nothing";
    EXPECT_EQ(whole->photos.front(), (trip / "p (2).jpg").generic_string());
    // The four files are the earlier p.jpg and the archive's "p (2).jpg", q.jpg and r.jpg.
    EXPECT_EQ(std::distance(fs::directory_iterator(trip), fs::directory_iterator()), 4);
}

// Names that fit a file name (NAME_MAX, 255 bytes) but not with a temp suffix grown from them:
// an archive named after an album of 81 CJK characters, and a photo of a 250-byte name.
TEST_F(AlbumFiles, NamesNearTheFileNameLimitExportAndImport) {
    std::string album;
    // Each character takes 3 bytes in UTF-8, so the name has 243 bytes and 247 with ".zip". Only 8
    // bytes remain below the limit for anything added to it.
    for (int i = 0; i < 81; ++i) album += "相";
    const std::string long_photo = std::string(246, 'p') + ".jpg";
    // Written directly: write_file_atomic's own temp name would not fit beside it.
    const std::string a = (dir / long_photo).string();
    {
        const int fd = ::open(a.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(platform::write_whole(fd, std::string(51'200, 'a')));
        ::close(fd);
    }
    const fs::path zip = dir / (album + ".zip");
    auto exported = write_album_zip({zip, album, {a}, std::nullopt});
    ASSERT_TRUE(exported) << exported.error().message;
    // The photo's 250 bytes plus the 5 of "0001_" make exactly 255, so the base name still fits
    // and must not be shortened.
    EXPECT_EQ(names_in(zip), "images/0001_" + long_photo + ",manifest.json");

    {
        const int fd = ::open((dir / "long.zip").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        service::StoredZipWriter w(fd, {});
        ASSERT_TRUE(w.add_entry(long_photo, std::string(51'200, 'p')));
        ASSERT_TRUE(w.add_entry("manifest.json", R"({"name":"long","photos":[")" + long_photo + R"("]})"));
        ASSERT_TRUE(w.finish());
        ::close(fd);
    }
    auto imported_album = read_album_zip(dir / "long.zip", imported);
    ASSERT_TRUE(imported_album) << imported_album.error().message;
    // The name comes back whole: staging the file during import must not need a longer name than
    // the limit allows.
    EXPECT_EQ(imported_album->photos, (std::vector<std::string>{(imported / "long" / long_photo).generic_string()}));
}

TEST(AlbumManifestTime, IsUtcWithTheFractionItNeeds) {
    using namespace std::chrono;
    const sys_seconds base = sys_days{year{2026} / 3 / 1} + hours{13} + minutes{17} + seconds{5};
    const struct {
        nanoseconds fraction;
        const char* text;
    } cases[] = {
        {nanoseconds{0}, "2026-03-01T13:17:05+00:00"},              // whole second: no fraction
        {milliseconds{120}, "2026-03-01T13:17:05.120+00:00"},       // milliseconds: 3 digits
        {microseconds{120'500}, "2026-03-01T13:17:05.120500+00:00"},  // microseconds: 6
        {nanoseconds{120'500'001}, "2026-03-01T13:17:05.120500001+00:00"},  // nanoseconds: 9
    };
    // The cast brings each time to the system clock's own resolution, so the nine-digit row needs
    // a clock that counts nanoseconds.
    for (const auto& c : cases)
        EXPECT_EQ(rfc3339_utc(time_point_cast<system_clock::duration>(base + c.fraction)), c.text) << c.text;
}

// Run once more in a process of its own under a zone far from UTC (UTC+8): the exported
// manifest's time is the UTC clock's, not the local one labelled "+00:00".
TEST_F(AlbumFiles, ManifestTimeIsUtcInAnyZone) {
    const auto a = photo("p.jpg", 'a');
    const fs::path zip = dir / "t.zip";
    // The export time is bracketed: rounding down before and up after lets whole seconds be
    // compared although the manifest may hold a fraction.
    const auto before = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    ASSERT_TRUE(write_album_zip({zip, "t", {a}, std::nullopt}));
    const auto after = std::chrono::ceil<std::chrono::seconds>(std::chrono::system_clock::now());
    const std::string manifest = entry(zip, "manifest.json");
    const std::string key = "\"exportedAt\": \"";
    const auto from = manifest.find(key);
    ASSERT_NE(from, std::string::npos) << manifest;
    // Takes the text between the key and the next quote, which is the time value alone.
    const std::string at = manifest.substr(from + key.size(), manifest.find('"', from + key.size()) - from - key.size());
    // The first 19 characters run from the year to the seconds. All fields have fixed width with
    // the largest unit first, so comparing the strings compares the times.
    const std::string first = rfc3339_utc(before).substr(0, 19), last = rfc3339_utc(after).substr(0, 19);
    EXPECT_GE(at.substr(0, 19), first) << at;
    EXPECT_LE(at.substr(0, 19), last) << at;
    EXPECT_TRUE(at.ends_with("+00:00")) << at;
}

// Forty directory records naming one photo's bytes would unpack 1 MB to 40: entries that share
// bytes are refused before anything is written.
TEST_F(AlbumFiles, OverlappingEntriesAreRefusedBeforeAnythingIsWritten) {
    const fs::path zip = dir / "overlap.zip";
    const int fd = ::open(zip.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    service::StoredZipWriter w(fd, {});
    const std::string img(51'200, 'p');
    std::string listed;
    for (int i = 1; i <= 40; ++i) {
        // Zero padding gives p01.jpg to p40.jpg, names that all start with "p", which the patching
        // loop below relies on.
        ASSERT_TRUE(w.add_entry(fmt::format("p{:02}.jpg", i), img));
        listed += fmt::format("{}\"p{:02}.jpg\"", i == 1 ? "" : ",", i);
    }
    ASSERT_TRUE(w.add_entry("manifest.json", "{\"photos\":[" + listed + "]}"));
    ASSERT_TRUE(w.finish());
    ::close(fd);
    // Importing the archive before it is changed shows that forty photos alone are no reason to
    // refuse it; what differs later is only the shared bytes.
    auto whole = read_album_zip(zip, imported);
    ASSERT_TRUE(whole) << "disjoint entries import: " << whole.error().message;
    EXPECT_EQ(whole->photos.size(), 40u);
    // Removes the good import, so the last check can only see what the second attempt wrote.
    fs::remove_all(imported);

    // Every photo's directory record now points at the first photo's local header.
    std::string b = *platform::read_file(zip);
    for (std::size_t rec = b.find(std::string("PK\x01\x02", 4)); rec != std::string::npos;
         rec = b.find(std::string("PK\x01\x02", 4), rec + 4)) {
        // The name starts 46 bytes into the record. The manifest's record is skipped and keeps its
        // true offset, so it can still be read.
        if (b.compare(rec + 46, 1, "p") != 0) continue;
        // Bytes 42 to 45 of a central record hold the offset of the entry's local header. Zero is
        // the start of the file, where p01.jpg was written first.
        for (int i = 0; i < 4; ++i) b[rec + 42 + i] = 0;
    }
    ASSERT_TRUE(platform::write_file_atomic(zip, b));
    auto overlapping = read_album_zip(zip, imported);
    ASSERT_FALSE(overlapping);
    EXPECT_EQ(overlapping.error().message, "解析压缩包失败: 条目相互重叠: p01.jpg 与 p02.jpg");
    EXPECT_FALSE(fs::exists(imported / "导入的相册"));
}
