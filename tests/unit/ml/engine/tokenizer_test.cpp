/*
 * Checks how text becomes fixed-length rows of token ids, and how the vocabulary behind those ids
 * is found and read. The encoding cases use a small vocabulary in memory; in the rows 101 starts a
 * text, 102 ends it, 100 stands for an unknown piece and 0 is padding. The file cases write
 * vocabularies into a temporary folder and load them, so that a line's number can be followed to
 * the id it yields. The path cases add files step by step to one folder tree, and each expectation
 * depends on the files written before it.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "unit/ml/test_dir.hpp"
#include "ml/engine/clip_vocab.hpp"
#include "core/unicode_text.hpp"
#include "ml/engine/tokenizer.hpp"

namespace {

using qm::ml::Tokenizer;
using Ids = std::vector<std::uint32_t>;

// Full-width "ｈｅｌｌｏ" and "2024" are present so that a case expecting no id for them shows that the
// text is dropped before any lookup. Letters such as c, f, l and w are absent and come out as 100.
Tokenizer sample_tokenizer() {
    return Tokenizer(Tokenizer::Vocab{
        {"hello", 7592}, {"世", 686},  {"界", 4518}, {"i", 151},  {"p", 152},    {"h", 153},
        {"o", 154},      {"n", 155},   {"e", 156},   {"k", 157},  {"猫", 4344},  {"a", 1000},
        {"stanbul", 2000}, {"cat", 3000}, {"ｈｅｌｌｏ", 9999}, {"2024", 8888},
    });
}

// Ids of one encoding without the trailing padding.
Ids trimmed(Ids ids) {
    while (!ids.empty() && ids.back() == 0) ids.pop_back();
    // Only zeros at the end are removed. No entry of the sample vocabulary has id 0, so no real
    // token is lost here.
    return ids;
}

struct EncodeCase {
    const char* text;
    Ids ids;  // before padding
    const char* why;
};

// A run of ASCII letters is lowered and looked up whole, and only a miss is spelled out.
// "iPhone15" loses its digits, "iphone" is missing, and its six letters give 151 to 156. "café"
// ends its run before é, and "caf" gives 100, 1000, 100.
TEST(Tokenizer, EncodesByThePartRules) {
    const EncodeCase cases[] = {
        {"", {101, 102}, "empty text"},
        {"2024!?。，", {101, 102}, "digits and punctuation leave no trace, even when the vocab has them"},
        {"Hello 世界 2024!", {101, 7592, 686, 4518, 102}, "mixed Latin and Chinese"},
        {"hello世界cat", {101, 7592, 686, 4518, 3000, 102}, "ideographs split a letter run"},
        {"iPhone15", {101, 151, 152, 153, 154, 155, 156, 102}, "unknown word spelled letter by letter"},
        {"HELLO", {101, 7592, 102}, "ASCII upper case lowered"},
        {"ＨＥＬＬＯ", {101, 102}, "full-width letters are not ASCII letters, even lowered"},
        {"Ä ä É", {101, 102}, "accented letters dropped, accents not stripped"},
        {"caté", {101, 3000, 102}, "an accented letter ends the run"},
        {"café", {101, 100, 1000, 100, 102}, "the run before é is spelled out when missing"},
        {"\u212A", {101, 157, 102}, "KELVIN SIGN lowers to ASCII k"},
        {"\u0130stanbul", {101, 151, 2000, 102}, "İ lowers to i + combining dot, which splits the run"},
        {"猫ｶﾞカタカナ한국어", {101, 4344, 102}, "kana and Hangul dropped"},
        {"\u3400\u4DBF猫", {101, 4344, 102}, "extension-A ideographs dropped"},
        {"\u4E00\u9FFF", {101, 100, 100, 102}, "range ends kept; missing ideographs are 100"},
        {"😀猫😀", {101, 4344, 102}, "emoji dropped"},
        {"\xff\xfe" "a\xc3", {101, 1000, 102}, "invalid UTF-8 bytes dropped"},
        {"hello\tworld\n", {101, 7592, 100, 154, 100, 100, 100, 102}, "white space splits words"},
    };
    const Tokenizer tok = sample_tokenizer();
    for (const auto& c : cases) {
        auto ids = tok.encode_text(c.text, qm::ml::kTextSequenceLength);
        // The length is checked before trimming, because trimmed would hide wrong padding.
        EXPECT_EQ(ids.size(), 52u) << c.why;
        EXPECT_EQ(trimmed(ids), c.ids) << c.why << " [" << c.text << "]";
    }
}

TEST(Tokenizer, CutsAtTheSequenceLength) {
    const Tokenizer tok = sample_tokenizer();
    std::string fifty, fifty_one;
    for (int i = 0; i < 50; ++i) fifty += "猫";
    fifty_one = fifty + "猫";

    // Start id, 50 tokens and end id make exactly 52.
    auto ids = tok.encode_text(fifty, 52);
    ASSERT_EQ(ids.size(), 52u);
    EXPECT_EQ(ids.front(), 101u);
    EXPECT_EQ(ids[50], 4344u);
    EXPECT_EQ(ids.back(), 102u) << "50 ids fit with the end id and no padding";

    // With 51 tokens the start id and the tokens already fill the 52 places. The row is cut at its
    // tail and the end id is not put back.
    ids = tok.encode_text(fifty_one, 52);
    ASSERT_EQ(ids.size(), 52u);
    EXPECT_EQ(ids.back(), 4344u) << "51 ids lose the end id";

    ids = tok.encode_text(fifty + fifty + "hello", 52);
    EXPECT_EQ(ids.size(), 52u);
    EXPECT_EQ(ids.back(), 4344u);

    EXPECT_EQ(tok.encode_text("hello", 2), (Ids{101, 7592}));
    EXPECT_EQ(tok.encode_text("hello", 5), (Ids{101, 7592, 102, 0, 0}));
}

// Row r starts at 52 x r, hence the checks at 0, 52 and 104. The empty text still takes a full row
// with its start and end ids, so later rows keep their places.
TEST(Tokenizer, BatchIsRowMajorAtFiftyTwo) {
    const Tokenizer tok = sample_tokenizer();
    std::vector<std::string> texts = {"hello", "", "猫 cat"};
    auto flat = tok.encode_batch(texts);
    ASSERT_EQ(flat.size(), 3u * 52u);
    EXPECT_EQ(flat[0], 101);
    EXPECT_EQ(flat[1], 7592);
    EXPECT_EQ(flat[2], 102);
    EXPECT_EQ(flat[52], 101);
    EXPECT_EQ(flat[53], 102);
    EXPECT_EQ(flat[104], 101);
    EXPECT_EQ(flat[105], 4344);
    EXPECT_EQ(flat[106], 3000);
    EXPECT_TRUE(tok.encode_batch({}).empty());
}

// Only the two ends are trimmed; the blank inside "a b" stays. An invalid byte is not white space,
// so trimming stops there and the blank behind it is kept.
TEST(Tokenizer, TrimsUnicodeWhiteSpace) {
    using qm::core::trim_unicode_whitespace;
    EXPECT_EQ(trim_unicode_whitespace(" \t\r\n猫 \r\n"), "猫");
    EXPECT_EQ(trim_unicode_whitespace("\u3000\u00a0a b\u2003"), "a b");
    EXPECT_EQ(trim_unicode_whitespace("   "), "");
    EXPECT_EQ(trim_unicode_whitespace("\xff x"), "\xff x") << "stops at invalid bytes";
}

// The framework makes a new fixture object for each test, so no test sees the files of another.
class VocabFile : public ::testing::Test {
protected:
    qm::testing::TempDir dir;
};

TEST_F(VocabFile, LineNumbersAreIdsAndBlankLinesCount) {
    std::string text;
    for (int i = 0; i < 100; ++i) text += (i % 7 == 3) ? "\n" : ("[unused" + std::to_string(i) + "]\n");
    text += "hello\n";
    auto tok = qm::ml::load_vocab(dir.write("vocab.txt", text));
    ASSERT_TRUE(tok) << tok.error().message;
    // The map is read directly as well, because 100 is also the id that encoding gives to an
    // unknown token.
    EXPECT_EQ(tok->vocab().at("hello"), 100u);
    EXPECT_EQ(tok->encode_text("hello", 3), (Ids{101, 100, 102}));
}

TEST_F(VocabFile, TrimsRepeatsAndLineEnds) {
    auto tok = qm::ml::load_vocab(
        dir.write("v.txt", "a\r\nb\r\n\n\n\n\n\n\u3000猫\u00a0\n\ndup\nx\ndup\nlast"));
    ASSERT_TRUE(tok) << tok.error().message;
    EXPECT_EQ(tok->vocab().at("a"), 0u);
    EXPECT_EQ(tok->vocab().at("b"), 1u) << "CRLF endings";
    EXPECT_EQ(tok->vocab().at("猫"), 7u) << "Unicode blanks trimmed";
    EXPECT_EQ(tok->vocab().at("dup"), 11u) << "the last line of a repeated token wins";
    EXPECT_EQ(tok->vocab().at("last"), 12u) << "a final line without a line feed counts";
    EXPECT_EQ(tok->size(), 6u) << "distinct tokens, not lines";
}

// An empty file is a valid vocabulary. "ab" is missing as a word and then letter by letter, so
// with 猫 it gives three times 100.
TEST_F(VocabFile, EmptyFileEncodesEverythingUnknown) {
    auto tok = qm::ml::load_vocab(dir.write("v.txt", ""));
    ASSERT_TRUE(tok) << tok.error().message;
    EXPECT_EQ(tok->size(), 0u);
    EXPECT_EQ(tok->encode_text("ab猫", 6), (Ids{101, 100, 100, 100, 102, 0}));
}

TEST_F(VocabFile, ReportsUnreadableFiles) {
    auto missing = qm::ml::load_vocab(dir.path() / "none.txt");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message,
              "Failed to open vocab file " + (dir.path() / "none.txt").string() + ": No such file or directory");

    // The byte c3 needs a continuation byte and 28 is not one, so the line is invalid UTF-8. The
    // whole load fails, although the line before it was good.
    auto bad = qm::ml::load_vocab(dir.write("bad.txt", "ok\nbad\xc3\x28\nlater\n"));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message.rfind("Failed to read vocab line: ", 0), 0u) << bad.error().message;

    std::filesystem::create_directories(dir.path() / "folder.txt");
    // The folder can be opened, and the failure comes only with the first read, hence the other
    // prefix.
    auto folder = qm::ml::load_vocab(dir.path() / "folder.txt");
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().message, "Failed to read vocab line: Is a directory");
}

// Nothing is deleted between the steps, so each new result shows that the added file outranks all
// those already there. Read backwards, the steps give the search order: the model folder M, then
// U, then the folder of the executable. A step moved out of place would change what the later ones
// prove.
TEST_F(VocabFile, ResolvesCandidatesInOrder) {
    namespace fs = std::filesystem;
    const fs::path m = dir.path() / "m", u = dir.path() / "u", e = dir.path() / "e";
    const fs::path hub = fs::path("AI-ModelScope") / "chinese-clip-vit-base-patch16";
    qm::ml::VocabSearchRoots roots{u, e};
    // The roots are captured by reference and the disk is searched again on each call, so files
    // added between calls are seen.
    auto resolve = [&] { return qm::ml::resolve_vocab_path(m, roots); };

    EXPECT_EQ(resolve(), m / "vocab.txt") << "nothing present: the model folder's vocab.txt";

    dir.write("e/_up_/resources/models/vocab.txt", "x");
    EXPECT_EQ(resolve(), e / "_up_" / "resources" / "models" / "vocab.txt");
    dir.write("e/resources/models/vocab.txt", "x");
    EXPECT_EQ(resolve(), e / "resources" / "models" / "vocab.txt");

    dir.write("u/vocab_full.txt", "x");
    EXPECT_EQ(resolve(), e / "resources" / "models" / "vocab.txt") << "a bare vocab_full.txt in U is no candidate";
    dir.write("u" / hub / "vocab_full.txt", "x");
    EXPECT_EQ(resolve(), u / hub / "vocab_full.txt");
    dir.write("u/vocab.txt", "x");
    EXPECT_EQ(resolve(), u / "vocab.txt");

    dir.write("m" / hub / "vocab_full.txt", "x");
    EXPECT_EQ(resolve(), m / hub / "vocab_full.txt") << "every candidate in M precedes U";
    dir.write("m/vocab_full.txt", "x");
    EXPECT_EQ(resolve(), m / hub / "vocab_full.txt") << "the bare vocab_full.txt in M comes last in M";
    dir.write("m/chinese-clip-vit-base-patch16/vocab.txt", "x");
    EXPECT_EQ(resolve(), m / "chinese-clip-vit-base-patch16" / "vocab.txt");
    fs::create_directories(m / "vocab.txt");
    EXPECT_EQ(resolve(), m / "vocab.txt") << "a folder named vocab.txt counts as existing";
}

TEST_F(VocabFile, ResolvesWithoutAnExecutableFolder) {
    const auto m = dir.path() / "m";
    dir.write("e/models/vocab.txt", "x");
    // Without an executable folder the file under e is not considered, and the result falls back
    // to the model folder's vocab.txt, which does not exist. Setting exe_dir makes the same file a
    // candidate.
    qm::ml::VocabSearchRoots roots{dir.path() / "u", std::nullopt};
    EXPECT_EQ(qm::ml::resolve_vocab_path(m, roots), m / "vocab.txt");
    roots.exe_dir = dir.path() / "e";
    EXPECT_EQ(qm::ml::resolve_vocab_path(m, roots), dir.path() / "e" / "models" / "vocab.txt");
}

}  // namespace
