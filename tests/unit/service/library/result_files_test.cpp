// The tagging result files: their readers' errors and their following moved photos.
#include "service/library/result_files.hpp"

#include <filesystem>
#include <vector>

#include <gtest/gtest.h>

#include "common/temp_dir.hpp"
#include "db/vec/vec_store.hpp"
#include "platform/file_io.hpp"
#include "service/tagging/auto_tag.hpp"

namespace {

using namespace qm::service;

// A renamed or moved photo keeps its results in both files; an entry at a destination belonged
// to a photo the move replaced and goes. Entries of other photos keep their text.
TEST(TaggingResults, MovedPhotosTakeTheirResultsAlong) {
    // Each case runs against both result files; `before` and `after` are whole file texts, so the
    // comparison also covers entries the moves don't name.
    struct Case {
        const char* before;
        std::vector<qm::db::PhotoMove> moves;
        const char* after;
        const char* why;
    };
    // The moves of one case count as simultaneous. In the swap, "/a" to "/b" and "/b" to "/a" must
    // give {"/a":["B"],"/b":["A"]}; applying them one after the other on the same map would
    // overwrite "B" before it is read. The chain shows the same: "A" lands on "/b" while the old
    // "/b" entry goes on to "/c". Expected texts have their keys sorted, so "/k" comes before
    // "/x/a".
    const Case cases[] = {
        {R"({"/a":[{"name":"猫","score":0.28}],"/k":[{"name":"天空","score":null}]})", {{"/a", "/x/a"}},
         R"({"/k":[{"name":"天空","score":null}],"/x/a":[{"name":"猫","score":0.28}]})", "a move"},
        {R"({"/a":["A"],"/b":["B"]})", {{"/a", "/b"}, {"/b", "/a"}}, R"({"/a":["B"],"/b":["A"]})", "a swap"},
        {R"({"/a":["A"],"/b":["B"]})", {{"/a", "/b"}, {"/b", "/c"}}, R"({"/b":["A"],"/c":["B"]})", "a chain"},
        {R"({"/a":["A"],"/b":["old"]})", {{"/a", "/b"}}, R"({"/b":["A"]})", "over a photo that had results"},
        {R"({"/a":["A"],"/b":["old"]})", {{"/n", "/b"}}, R"({"/a":["A"]})", "over one, with none of its own"},
        {R"({"/a":["A"]})", {{"/z", "/y"}}, R"({"/a":["A"]})", "a photo without results"},
    };
    for (const auto& c : cases) {
        // A fresh folder per case, so no entry left by an earlier case can show up in `after`.
        qm_test::TempDir data("qm-tagging-moves");
        // Both files get the same text, which lets one `after` check both.
        for (auto name : {kAutoTagsFile, kAutoClassificationFile}) ASSERT_TRUE(save_result_file(data / name, c.before));
        ASSERT_TRUE(move_result_paths(data.path, c.moves)) << c.why;
        EXPECT_EQ(get_auto_tags(data.path)->str(), c.after) << c.why;
        EXPECT_EQ(get_auto_classification(data.path)->str(), c.after) << c.why;
    }

    // From here on the two files differ: first neither exists, then one is broken and the other is
    // good.
    qm_test::TempDir data("qm-tagging-moves");
    const std::vector<qm::db::PhotoMove> move{{"/a", "/b"}};
    ASSERT_TRUE(move_result_paths(data.path, move)) << "no files: nothing to do";
    // A move must not create an empty result file where there was none.
    EXPECT_FALSE(std::filesystem::exists(data / kAutoTagsFile));
    ASSERT_TRUE(save_result_file(data / kAutoTagsFile, "{not json"));
    ASSERT_TRUE(save_result_file(data / kAutoClassificationFile, R"({"/a":["风景"]})"));
    // The broken tags file makes the whole call fail, yet the classification file must still have
    // been rewritten. An early return on the first error would leave its entry under "/a".
    const auto r = move_result_paths(data.path, move);
    ASSERT_FALSE(r) << "an unreadable file is an error";
    // rfind with position 0 can match only at the start, so this is a prefix test; the parser's
    // own detail after the prefix is left open.
    EXPECT_EQ(r.error().message.rfind("Failed to parse auto tags: ", 0), 0u) << r.error().message;
    EXPECT_EQ(*qm::platform::read_file(data / kAutoTagsFile), "{not json") << "and is left as it was";
    EXPECT_EQ(get_auto_classification(data.path)->str(), R"({"/b":["风景"]})") << "the other file still follows";
}

TEST(ResultFiles, ReadersAnswerTheFileAsItStands) {
    qm_test::TempDir data("qm-results");
    // A file that does not exist reads as an empty object, while an existing empty file is a parse
    // error in the cases below.
    EXPECT_EQ(get_auto_tags(data.path)->str(), "{}");
    struct Case {
        std::string content;
        std::string expected;  // the answer text, or the error's prefix
        bool ok;
    };
    // Any complete JSON value is accepted, not only an object. The answer is the parsed value
    // written out again, so keys come sorted and blanks vanish. Text after a complete value
    // ("{}x") fails as a parse error, while bad bytes inside a string fail under the other prefix,
    // "Failed to read".
    const std::vector<Case> cases{
        {"null", "null", true},
        {"[1,2]", "[1,2]", true},
        {"{\"b\":1,\"a\":2}  \n", "{\"a\":2,\"b\":1}", true},
        {"{}x", "Failed to parse auto tags: ", false},
        {"", "Failed to parse auto tags: ", false},
        {"{\"a\":\"\xff\"}", "Failed to read auto tags: ", false},
        // Sequences a lead-byte check lets through are no UTF-8 either: a surrogate, an overlong
        // form, a code point past U+10FFFF.
        {"{\"a\":\"\xed\xa0\x80\"}", "Failed to read auto tags: ", false},
        {"{\"a\":\"\xe0\x80\xaf\"}", "Failed to read auto tags: ", false},
        {"{\"a\":\"\xf4\x90\x80\x80\"}", "Failed to read auto tags: ", false},
    };
    for (const auto& c : cases) {
        // Written as raw bytes under the literal file name, which also pins the name the reader
        // looks for.
        ASSERT_TRUE(qm::platform::write_file_atomic(data / "auto_tags.json", c.content));
        auto r = get_auto_tags(data.path);
        if (c.ok) {
            ASSERT_TRUE(r) << c.content;
            EXPECT_EQ(r->str(), c.expected);
        } else {
            ASSERT_FALSE(r) << c.content;
            EXPECT_EQ(r.error().message.rfind(c.expected, 0), 0u) << r.error().message;
        }
    }
    // The second reader needs only one broken text here: its message must name its own file kind.
    ASSERT_TRUE(qm::platform::write_file_atomic(data / "auto_classification.json", "{"));
    EXPECT_EQ(get_auto_classification(data.path).error().message.rfind("Failed to parse auto classification: ", 0), 0u);
}

}  // namespace
