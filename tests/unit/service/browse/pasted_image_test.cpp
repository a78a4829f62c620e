/*
 * Checks the search by a pasted base64 image: the choice of file extension, the refusal of bad
 * text, and the private file that exists while the search runs. The fixture hooks into the moment
 * the search asks for its vector store and records the files then in the folder. It hands back a
 * null store, so an accepted image still ends in a failed search, and the tests judge by the
 * recorded files and the error text.
 */
#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "common/temp_dir.hpp"
#include "ml/worker/clip_worker_protocol.hpp"
#include "service/browse/pasted_image.hpp"

using namespace qm;
using namespace qm::service;
namespace fs = std::filesystem;

namespace {

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

}  // namespace

TEST(PastedImage, FormatByLeadingBytes) {
    using namespace std::string_view_literals;
    // The sv suffix keeps the zero bytes inside the literals. The avif case is split in two
    // because a hex escape takes every hex digit after it and would swallow the f of ftyp.
    // Recognised formats other than png, jpg, gif, webp and bmp get the extension png.
    struct Case { std::string_view lead; std::string want; };
    const Case cases[] = {
        {"\x89PNG\r\n\x1a\n...."sv, "png"}, {"\xFF\xD8\xFF\xE0"sv, "jpg"},   {"GIF87a.."sv, "gif"},
        {"RIFF\1\2\3\4WEBPVP8 "sv, "webp"},   {"II\x2A\x00...."sv, "png"},    {"BM......"sv, "bmp"},
        {"\x00\x00\x01\x00...."sv, "png"},    {"\x00\x00\x00\x1c" "ftypavif"sv, "png"},
        {"P6\n1 1\n"sv, "png"},               {"farbfeld"sv, "png"},
    };
    for (const auto& c : cases) {
        auto ext = pasted_image_extension(bytes_of(c.lead));
        ASSERT_TRUE(ext) << c.want;
        EXPECT_EQ(*ext, c.want);
    }
    EXPECT_EQ(pasted_image_extension(bytes_of("hello world")).error().message,
              "无法识别图片格式: The image format could not be determined");
}

class PastedSearch : public ::testing::Test {
protected:
    void SetUp() override {
        deps.store = [this] {
            // The search runs while the private file exists: look at it then.
            for (const auto& e : fs::directory_iterator(folder)) {
                struct stat st {};
                ::stat(e.path().c_str(), &st);
                // The mask drops the file type bits and leaves the permissions.
                seen.push_back({e.path().filename().string(), st.st_mode & 0777, static_cast<std::uint64_t>(st.st_size)});
            }
            return std::shared_ptr<db::VecStore>();
        };
        deps.pages = &pages;
    }
    struct Seen { std::string name; unsigned mode; std::uint64_t size; };
    qm_test::TempDir dir{"qm-paste"};
    // The fixture does not create this folder, so finding it absent proves that nothing was
    // written. It is declared after dir, from which it is built.
    fs::path folder = dir.path / "paste";
    SimilarSearchDeps deps;
    SearchPageCache pages;
    std::vector<Seen> seen;
};

TEST_F(PastedSearch, BadTextIsRefusedBeforeAnythingIsWritten) {
    const std::string png = ml::base64_encode(bytes_of("\x89PNG\r\n\x1a\nrest"));
    struct Case { std::string data; std::string error; };
    // The prefix of a data URL is not stripped, and its colon is no base64 symbol. The 12 bytes of
    // png encode to 16 characters, so cutting one breaks the last group of four. The long text is
    // one group more than 33,554,432 bytes need, and all of it valid base64, so size is the only
    // ground for refusing it.
    const Case cases[] = {
        {"data:image/png;base64," + png, "base64 decode failed: Invalid symbol"},
        {png.substr(0, png.size() - 1), "base64 decode failed: Invalid"},
        {"  \n ", "图片数据为空"},
        {ml::base64_encode(bytes_of("just some text")), "无法识别图片格式"},
        {std::string((33'554'432 + 2) / 3 * 4 + 4, 'A'), "图片过大（>32MB），请换一张"},
    };
    for (const auto& c : cases) {
        auto page = similar_from_base64(deps, c.data, {}, {}, folder);
        ASSERT_FALSE(page) << c.error;
        EXPECT_TRUE(page.error().message.starts_with(c.error)) << page.error().message;
    }
    EXPECT_TRUE(seen.empty());
    EXPECT_FALSE(fs::exists(folder)) << "nothing written for refused text";
}

TEST_F(PastedSearch, ThePrivateFileExistsDuringTheSearchOnlyAndKeepsItsFormat) {
    const std::string png = ml::base64_encode(bytes_of("\x89PNG\r\n\x1a\nrest"));
    auto page = similar_from_base64(deps, "\n " + png + " \r\n", 5, 5, folder);
    ASSERT_FALSE(page) << "no vector store here";
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_TRUE(seen[0].name.starts_with("quillmere_paste_")) << seen[0].name;
    EXPECT_TRUE(seen[0].name.ends_with(".png")) << seen[0].name;
    EXPECT_EQ(seen[0].mode, 0600u);
    // Eight bytes of PNG signature and the four of "rest": the decoded bytes are stored unchanged.
    EXPECT_EQ(seen[0].size, 12u);
    EXPECT_TRUE(fs::is_empty(folder)) << "removed after a failed search too";
}

TEST_F(PastedSearch, WhiteSpaceAtTheEndsIsUnicodeWhiteSpace) {
    const std::string png = ml::base64_encode(bytes_of("\x89PNG\r\n\x1a\nrest"));
    struct Case { std::string lead, tail; const char* why; };
    const Case cases[] = {
        {"\t\v\f", " \r\n", "ASCII white space"},
        {"\u3000", "\u00a0", "ideographic space and no-break space, as a pasted text may carry"},
        {"\u2028", "\u0085", "line separator and next line"},
    };
    for (const auto& c : cases) {
        // The fixture is shared by the cases, so old entries have to go. A file left behind by the
        // case before would be recorded again and make the count two.
        seen.clear();
        auto page = similar_from_base64(deps, c.lead + png + c.tail, 5, 5, folder);
        ASSERT_FALSE(page) << "no vector store here";
        EXPECT_FALSE(page.error().message.starts_with("base64 decode failed")) << c.why << ": " << page.error().message;
        EXPECT_EQ(seen.size(), 1u) << c.why << ": the search ran on the decoded image";
    }
}

TEST(PathMatch, WithoutAStore) {
    EXPECT_EQ(debug_path_match(nullptr, "/a.jpg").error().message, "VecStore 未初始化");
}
