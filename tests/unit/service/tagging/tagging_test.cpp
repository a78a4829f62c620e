/*
 * Checks tagging from its single scoring steps up to whole passes over a test database and a
 * temporary data folder. The first tests give hand-made score lists to the evidence, sorting and
 * selection steps. The passes use text_vector as their encoder, so a photo given a label's own
 * vector must score 1.0 for that label. Automatic tagging and classification write result files,
 * while categorising reads stored text rows and writes tags, run records and an action log. The
 * label cell is shared within a fixture, so the first call that needs label vectors fills it for
 * later ones.
 */
#include <chrono>
#include <cmath>
#include <thread>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/keyword_embeddings.hpp"
#include "common/temp_dir.hpp"
#include "bridge/watch_catalogue.hpp"
#include "db/ocr_rows.hpp"
#include "db/tag_rows.hpp"
#include "platform/file_io.hpp"
#include "service/tagging/auto_categorize.hpp"
#include "service/tagging/auto_tag.hpp"
#include "service/library/result_files.hpp"
#include "service/tagging/tag_scoring.hpp"
#include "service/tagging/tag_vocabulary.hpp"
#include "unit/db/db_fixture.hpp"

namespace {

using namespace qm::service;

// A scored list over the whole vocabulary, every label at 0.
std::vector<TagScore> zero_scores() {
    // A bonus can land only on a label that is in the list, so the whole vocabulary is needed for
    // an unexpected bonus to show up.
    std::vector<TagScore> s;
    for (const auto& row : kAutoTagLabels) s.push_back({row.label, 0.0f});
    return s;
}

// Keeps the labels that got a bonus. Comparing its size with the expected map catches bonuses on
// labels nobody asked about.
std::map<std::string, float> changed(const std::vector<TagScore>& s) {
    std::map<std::string, float> out;
    for (const auto& t : s) {
        if (t.score != 0.0f) out[std::string(t.label)] = t.score;
    }
    return out;
}

// A deterministic unit vector per text, so every prompt has a vector of its own.
qm::ml::Embedding text_vector(const std::string& text) {
    // std::hash is stable within a run but not across standard libraries, so tests compare with
    // text_vector of the same text and never with stored numbers.
    std::uint64_t h = std::hash<std::string>{}(text) | 1;
    qm::ml::Embedding v(qm::ml::kEmbeddingDim);
    float sq = 0;
    for (auto& x : v) {
        h = h * 6364136223846793005ULL + 1442695040888963407ULL;
        // The shift leaves 53 bits, so the signed value is never negative and the remainder lies
        // in 0..2000. Less 1000 and divided by 1000 this gives -1.0 to 1.0: a remainder of 500
        // becomes -0.5.
        x = static_cast<float>(static_cast<std::int64_t>(h >> 11) % 2001 - 1000) / 1000.0f;
        sq += x * x;
    }
    // Unit length makes the cosine of two such vectors equal to their dot product.
    for (auto& x : v) x /= std::sqrt(sq);
    return v;
}

// Counts repeats and not bytes: 40 times 字 is 40 characters but 120 bytes in UTF-8, which shows
// that the length rule counts characters.
std::string repeat(std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

TEST(TagEvidence, TextBonusesFollowTheKeywordCountAndTheCharacterCount) {
    struct Case {
        std::string text;
        std::map<std::string, float> expected;
    };
    // Two different keywords are needed, and repeating one does not count. From 40 characters on
    // 文档 gains 0.03 more: the sixth text has 6 + 39 = 45 characters, so 0.06 + 0.03 = 0.09. The
    // fifth has one keyword and 39 characters and misses both rules.
    const std::vector<Case> cases{
        {"小计合计", {{"文档", 0.06f}, {"书籍", 0.03f}}},
        {"发票发票发票", {}},
        {repeat("字", 40), {{"文档", 0.03f}}},
        {repeat("字", 39), {}},
        {"金额" + repeat("字", 37), {}},
        {"小计合计优惠" + repeat("字", 39), {{"文档", 0.09f}, {"书籍", 0.03f}}},
        {"", {}},
    };
    for (const auto& c : cases) {
        auto s = zero_scores();
        apply_text_evidence(s, c.text);
        auto got = changed(s);
        ASSERT_EQ(got.size(), c.expected.size()) << c.text;
        // Looking up an absent label yields 0, so a bonus given to the wrong label fails here even
        // when the number of labels agrees.
        for (const auto& [label, bonus] : c.expected) EXPECT_FLOAT_EQ(got[label], bonus) << c.text << " " << label;
    }
}

TEST(TagEvidence, TimeBonusesByMonthAndHour) {
    struct Case {
        std::string when;
        std::map<std::string, float> expected;
    };
    // The hour ranges overlap: 18 gives 日落, 19 gives 日落 and 夜景, and 20 gives 夜景 alone. In the same
    // way 3 gives 星空 and 夜景, but 4 only 夜景. A text with a bad part gives nothing at all: hour 24
    // loses the July bonus too, and so does a date without a time.
    const std::vector<Case> cases{
        {"2023-07-15 06:30:00", {{"夏天", 0.03f}, {"日出", 0.04f}}},
        {"2023-12-24 22:10:00", {{"冬天", 0.03f}, {"星空", 0.04f}, {"夜景", 0.02f}, {"雪景", 0.02f}}},
        {"2023:07:01 19:00:00", {{"夏天", 0.03f}, {"日落", 0.04f}, {"夜景", 0.02f}}},
        {"2023-04-01 04:00:00", {{"春天", 0.03f}, {"夜景", 0.02f}}},
        {"2023-10-01 18:00:00", {{"秋天", 0.03f}, {"日落", 0.04f}}},
        {"2023-10-01 20:00:00", {{"秋天", 0.03f}, {"夜景", 0.02f}}},
        {"2023-10-01 03:00:00", {{"秋天", 0.03f}, {"星空", 0.04f}, {"夜景", 0.02f}}},
        {"2023-+5-01 12:00:00", {{"春天", 0.03f}}},
        {"2023-07-15", {}},
        {"2023-13-15 06:30:00", {}},
        {"2023-07-15 24:30:00", {}},
        {"2023-07-15 06:30:00年", {}},
        {"2023-0x-15 06:30:00", {}},
    };
    for (const auto& c : cases) {
        auto s = zero_scores();
        apply_time_evidence(s, c.when);
        auto got = changed(s);
        ASSERT_EQ(got.size(), c.expected.size()) << c.when;
        for (const auto& [label, bonus] : c.expected) EXPECT_FLOAT_EQ(got[label], bonus) << c.when << " " << label;
    }
}

TEST(TagSelection, SynonymGroupsThresholdAndTopK) {
    struct Case {
        std::vector<TagScore> sorted;
        std::uint64_t top_k;
        float threshold;
        std::vector<AutoTag> expected;
    };
    // A group answers under one name with its best member's score: 甜点 0.31 and 美食 0.30 become 美食
    // 0.31, and 咖啡 alone becomes 饮料. Top-k counts groups and not labels, so with a limit of 2 the
    // pair 雪山 and 雪景 leaves room for 冬天. A score equal to the threshold is kept.
    const std::vector<Case> cases{
        {{{"甜点", 0.31f}, {"美食", 0.30f}, {"猫", 0.29f}}, 5, 0.26f, {{"美食", 0.31}, {"猫", 0.29}}},
        {{{"雪山", 0.40f}, {"雪景", 0.35f}, {"冬天", 0.30f}}, 2, 0.26f, {{"雪景", 0.4}, {"冬天", 0.3}}},
        {{{"摩天大楼", 0.5f}, {"狗", 0.4f}, {"城市街景", 0.3f}}, 5, 0.26f, {{"城市街景", 0.5}, {"狗", 0.4}}},
        {{{"山脉", 0.29f}, {"大海", 0.27f}, {"森林", 0.25f}}, 5, 0.26f, {{"山脉", 0.29}, {"大海", 0.27}}},
        {{{"咖啡", 0.26f}}, 5, 0.26f, {{"饮料", 0.26}}},
        {{{"山脉", 0.9f}}, 0, 0.26f, {}},
        {{{"山脉", 0.2f}}, 5, 0.26f, {}},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        auto got = tag_suggestion_groups(cases[i].sorted, cases[i].top_k, cases[i].threshold);
        ASSERT_EQ(got.size(), cases[i].expected.size()) << "case " << i;
        for (std::size_t k = 0; k < got.size(); ++k) {
            EXPECT_EQ(got[k].name, cases[i].expected[k].name) << "case " << i;
            ASSERT_TRUE(got[k].score) << "case " << i;
            // The expected score takes the same way through float and rounding as the real one, so
            // the comparison does not depend on how 0.31 is stored.
            EXPECT_DOUBLE_EQ(*got[k].score, round_score(static_cast<float>(*cases[i].expected[k].score)).value());
        }
    }
}

TEST(TagSelection, RoundingToFourPlaces) {
    struct Case {
        float in;
        std::optional<double> out;
    };
    const float inf = std::numeric_limits<float>::infinity();
    // Infinity and NaN have no rounded value, so they come back empty instead of as a number.
    // Negative scores round by size: -0.12345678 becomes -0.1235.
    const std::vector<Case> cases{{0.31234f, 0.3123}, {0.3f, 0.3},  {-0.12345678f, -0.1235}, {1.0f, 1.0},
                                  {0.0f, 0.0},        {inf, std::nullopt}, {std::nanf(""), std::nullopt}};
    for (const auto& c : cases) EXPECT_EQ(round_score(c.in), c.out) << c.in;
    // Halves go away from zero, computed from the float's double value.
    EXPECT_EQ(round_score(0.5f / 10000.0f * 3.0f), std::round(static_cast<double>(0.5f / 10000.0f * 3.0f) * 1e4) / 1e4);
}

TEST(TagSelection, StableSortKeepsVocabularyOrderAndLeavesNaNInPlace) {
    const float nan = std::nanf("");
    // Each entry moves forward only past strictly lower scores. First b passes a, then c passes a
    // but stops at its equal b. Comparisons with NaN are false, so e stays behind d, and f stays
    // behind e.
    std::vector<TagScore> s{{"a", 0.1f}, {"b", 0.3f}, {"c", 0.3f}, {"d", nan}, {"e", 0.5f}, {"f", 0.1f}};
    sort_scores(s);
    std::string order;
    for (const auto& t : s) order += t.label;
    EXPECT_EQ(order, "bcadef");  // "d" blocks e from passing it; equal scores keep their order
    std::vector<TagScore> t{{"x", 0.2f}, {"y", 0.4f}, {"z", 0.2f}, {"w", 0.4f}};
    sort_scores(t);
    order.clear();
    for (const auto& x : t) order += x.label;
    EXPECT_EQ(order, "ywxz");
}

TEST(TagVocabulary, PromptsAndFallbackTemplates) {
    // The first and last label pin the ends of the vocabulary. Its order matters because equal
    // scores keep it when sorted.
    EXPECT_EQ(kAutoTagLabels.front().label, "山脉");
    EXPECT_EQ(kAutoTagLabels.back().label, "彩虹");
    auto own = tag_label_prompts("猫");
    EXPECT_EQ(own[0], "一只可爱的猫咪");
    // This word has no prompts of its own, so three general templates are filled in with it.
    auto other = tag_label_prompts("潜水");
    EXPECT_EQ(other, (std::array<std::string, 3>{"一张潜水的照片", "潜水的图片", "拍摄潜水"}));
    // Only the separators change. The letter case is kept, so paths that differ in case remain
    // different keys.
    EXPECT_EQ(path_key("C:\\Photos\\A.JPG"), "C:/Photos/A.JPG");
    // The lines of one photo are joined without a separator, and the key is the normalised path.
    // Lookups must normalise their path in the same way.
    auto map = texts_by_normalized_path({{"C:\\p\\a.jpg", {"第一行", "second"}}});
    EXPECT_EQ(map.at("C:/p/a.jpg"), "第一行second");
}

TEST(TagLabels, APromptThatFailsIsSkippedAndOnlyACompleteListIsKept) {
    // The provider's callback reads this by reference. In round 0 a single prompt works; from
    // round 1 on all work except two of the three for 猫.
    int round = 0;
    qm_test::KeywordEmbeddings provider([&](const std::string& text) -> qm::Result<qm::ml::Embedding> {
        if (round == 0 && text != "一只可爱的猫咪") return qm::fail_text("encoder not ready");
        if (text == "猫在休息" || text == "毛茸茸的小猫") return qm::fail_text("bad prompt");
        return text_vector(text);
    });
    auto only = embed_tag_labels(provider, {});
    // A label whose prompts all failed is left out, while one with a single working prompt stays
    // and takes its vector from that prompt alone.
    ASSERT_EQ(only.size(), 1u);
    EXPECT_EQ(only[0].label, "猫");
    EXPECT_NEAR(qm::core::cosine(only[0].vector, text_vector("一只可爱的猫咪")), 1.0f, 1e-6f);

    LabelEmbeddingCell cell;
    // The partial list is still answered, so tagging can go on with the labels that are ready.
    auto first = cell.get(provider);
    ASSERT_TRUE(first);
    EXPECT_EQ((*first)->size(), 1u);
    round = 1;
    auto second = cell.get(provider);  // recomputed: the partial list was not kept
    ASSERT_TRUE(second);
    EXPECT_EQ((*second)->size(), 100u);  // 猫 still has its first prompt
    // The same pointer and an unchanged call count together show that the complete list is now
    // kept and not computed again.
    const int calls = provider.calls;
    auto third = cell.get(provider);
    EXPECT_EQ(third->get(), second->get());
    EXPECT_EQ(provider.calls, calls);

    LabelEmbeddingCell none;
    qm_test::KeywordEmbeddings down([](const std::string&) -> qm::Result<qm::ml::Embedding> {
        return qm::fail_text("not ready");
    });
    // With no label at all the cell reports an error and not an empty list, which would look like
    // photos that match nothing.
    auto failed = none.get(down);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "Failed to embed any labels");
}

// Fixture for whole passes: a test database, an encoder that knows every text, and a temporary
// folder for result files. Tests fill vectors directly, so no pictures are needed.
class TaggingDb : public DbTest {
protected:
    qm_test::KeywordEmbeddings provider{[](const std::string& t) -> qm::Result<qm::ml::Embedding> { return text_vector(t); }};
    LabelEmbeddingCell cell;
    PhotoVectors vectors;
    qm_test::TempDir data{"qm-tagging"};

    // The vectors are copied when a pass asks for them, so a test may set them after building the
    // sources. Without the database a pass gets a null pointer and has no text or time evidence to
    // add.
    TaggingSources sources(bool with_db = true) {
        return {[this]() -> qm::Result<PhotoVectors> { return vectors; }, with_db ? db.get() : nullptr, &provider,
                data.path, &cell};
    }
    // The first use fills the shared cell and so calls the provider. Tests that expect zero
    // provider calls must not use this. An unknown label gives an empty vector.
    std::vector<float> label_vector(std::string_view label) {
        auto labels = cell.get(provider);
        for (const auto& l : **labels) {
            if (l.label == label) return l.vector;
        }
        return {};
    }
};

TEST_F(TaggingDb, APhotoWhoseVectorIsALabelsEmbeddingGetsThatLabelFirst) {
    // The first photo has no row in the database and is tagged from its vector alone. The second
    // also has a date and receipt words; their bonuses stay below 0.1 and can't push another label
    // past a match of 1.0.
    vectors = {{"C:\\lib\\cat.jpg", label_vector("猫")}, {"/lib/doc.jpg", label_vector("大海")}};
    add_photo("/lib/doc.jpg", ", datetime", ", '2023-07-15 06:30:00'");
    std::vector<qm::TextLine> lines{{"小计 12", 0.9f}, {"合计 30", 0.9f}};
    ASSERT_TRUE(qm::db::replace_photo_texts(*db, "/lib/doc.jpg", lines));
    auto r = auto_tag(sources(), {3, 0.26f});
    ASSERT_TRUE(r) << r.error().message;
    auto v = r->value();
    EXPECT_EQ(v["C:\\lib\\cat.jpg"][0]["name"], "猫");
    EXPECT_EQ(v["C:\\lib\\cat.jpg"][0]["score"], 1.0);
    EXPECT_EQ(v["/lib/doc.jpg"][0]["name"], "大海");
    // Three is an upper limit: fewer names come back when other labels miss the threshold.
    EXPECT_LE(v["/lib/doc.jpg"].size(), 3u);
    // The answer is the file read back; get_auto_tags reads the same.
    auto back = get_auto_tags(data.path);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->str(), r->str());
    EXPECT_NE(r->str().find("{\"name\":\"猫\",\"score\":1.0}"), std::string::npos) << r->str();

    // A threshold above every score: the empty object, written.
    auto none = auto_tag(sources(false), {5, 2.0f});
    ASSERT_TRUE(none);
    EXPECT_EQ(none->str(), "{}");
    EXPECT_EQ(*qm::platform::read_file(data / "auto_tags.json"), "{}");
}

// With no vectors there is nothing to compute, so the pass ends before a label is embedded and
// leaves the result files alone. This differs from a run in which no photo reaches the threshold,
// which does write "{}".
TEST_F(TaggingDb, NoVectorsAnswersEmptyAndWritesNothing) {
    auto r = auto_tag(sources(), {});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->str(), "{}");
    EXPECT_FALSE(std::filesystem::exists(data / "auto_tags.json"));
    EXPECT_EQ(provider.calls, 0);
    auto c = auto_classify(sources());
    ASSERT_TRUE(c);
    EXPECT_EQ(c->str(), "{}");
    EXPECT_FALSE(std::filesystem::exists(data / "auto_classification.json"));
    auto failing = sources();
    // A failure to get the vectors is passed on with its own text.
    failing.all_vectors = []() -> qm::Result<PhotoVectors> { return qm::fail_text("VecStore 未初始化"); };
    EXPECT_EQ(auto_tag(failing, {}).error().message, "VecStore 未初始化");
}

// A run proposes; it writes no tag row. The UI saves the proposals it accepts (as automatic),
// so a bare run never changes the stored tags, a hand tag of the same name included.
TEST_F(TaggingDb, ARunWritesNoTagRows) {
    add_photo("/lib/a.jpg");
    add_photo("/lib/b.jpg");
    // Both photos would be proposed as 猫, one without a tag and one with a hand tag. The single
    // unchanged row at the end rules out both an insert and a change of source.
    vectors = {{"/lib/a.jpg", label_vector("猫")}, {"/lib/b.jpg", label_vector("猫")}};
    ASSERT_TRUE(qm::db::replace_tags(*db, {{"猫", {"/lib/b.jpg"}}}));
    auto r = auto_tag(sources(), {1, 0.26f});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_NE(r->str().find("/lib/a.jpg"), std::string::npos) << r->str();
    EXPECT_EQ(scalar("SELECT group_concat(name || '|' || path || '|' || source) FROM tags"), "猫|/lib/b.jpg|user");
}

// A name the user deleted leaves the stored results, so the start-up merge cannot bring it back;
// a photo left without names leaves the file, other names and photos stay.
TEST_F(TaggingDb, ForgettingANameTakesItOutOfTheStoredResults) {
    EXPECT_TRUE(forget_auto_tag(data.path, "草原")) << "no file yet: nothing to do";
    EXPECT_FALSE(std::filesystem::exists(data / "auto_tags.json"));
    ASSERT_TRUE(save_result_file(data / "auto_tags.json",
                                 R"({"/a":[{"name":"草原","score":0.3},{"name":"天空","score":0.28}],)"
                                 R"("/b":[{"name":"草原","score":0.31}],"/c":[{"name":"天空","score":null}]})"));
    // With a path only that photo loses the name. /c has no other name and disappears, while /a
    // keeps its 天空.
    ASSERT_TRUE(forget_auto_tag(data.path, "天空", "/c"));
    EXPECT_EQ(get_auto_tags(data.path)->str(),
              R"({"/a":[{"name":"草原","score":0.3},{"name":"天空","score":0.28}],"/b":[{"name":"草原","score":0.31}]})")
        << "one photo's";
    // Without a path the name goes from every photo, which empties /b and removes it.
    ASSERT_TRUE(forget_auto_tag(data.path, "草原"));
    EXPECT_EQ(get_auto_tags(data.path)->str(), R"({"/a":[{"name":"天空","score":0.28}]})") << "every photo's";
    // Broken JSON can't be edited without losing its content, so the call has to fail before it
    // writes anything.
    ASSERT_TRUE(save_result_file(data / "auto_tags.json", "{not json"));
    EXPECT_FALSE(forget_auto_tag(data.path, "天空")) << "an unreadable file is an error";
    EXPECT_EQ(*qm::platform::read_file(data / "auto_tags.json"), "{not json") << "and is left as it was";
}

// Without the CLIP model every vector is a placeholder: the passes say the model is missing
// instead of reporting zero photos as a success.
TEST_F(TaggingDb, WithoutTheModelBothPassesSaySoAndWriteNothing) {
    add_photo("/lib/a.jpg");
    vectors = {{"/lib/a.jpg", std::vector<float>(512, 0.0f)}};
    auto missing = sources();
    missing.model_present = [] { return false; };
    // Both passes run while the list is built, before the first check. The files checked after the
    // loop could therefore come from either.
    for (auto r : {auto_tag(missing, {}), auto_classify(missing)}) {
        ASSERT_FALSE(r);
        // The code lets a caller recognise a missing model without reading the message.
        EXPECT_EQ(r.error().code, qm::ErrorCode::not_ready);
        EXPECT_NE(r.error().message.find("CLIP 模型未安装"), std::string::npos) << r.error().message;
    }
    EXPECT_FALSE(std::filesystem::exists(data / "auto_tags.json"));
    EXPECT_FALSE(std::filesystem::exists(data / "auto_classification.json"));
    // The model is checked before any label is embedded.
    EXPECT_EQ(provider.calls, 0);
}

TEST_F(TaggingDb, ClassificationPicksTheBestCategoryAtTheThreshold) {
    // The mean of 动物's keywords is that category's vector: a photo on it is 动物 with 1.0.
    std::vector<float> animal(qm::ml::kEmbeddingDim, 0.0f);
    // The mean of four different unit vectors is shorter than 1. The photo can still score 1.0
    // because its direction is what counts, not its length.
    for (auto k : {"动物照片", "宠物", "猫", "狗"}) {
        auto e = text_vector(k);
        for (std::size_t i = 0; i < e.size(); ++i) animal[i] += e[i] / 4.0f;
    }
    // A zero vector has no direction, so it reaches no category and its path is left out of the
    // answer altogether.
    vectors = {{"/a.jpg", animal}, {"/zero.jpg", std::vector<float>(qm::ml::kEmbeddingDim, 0.0f)}};
    auto r = auto_classify(sources(), 0.9f);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->str(), "{\"/a.jpg\":[\"动物\"]}");
    auto back = get_auto_classification(data.path);
    EXPECT_EQ(back->str(), r->str());
}

TEST(Categorize, RulesPerLineFirstKeywordPerCategory) {
    struct Case {
        std::vector<std::string> lines;
        std::vector<std::string> categories;
        std::string sample;
    };
    // Latin keywords match in any case and are reported in lower case. A line may fall into
    // several categories: "ID CARD" is 证件 through "id card" and 名片 through "card". Lines are
    // matched singly, so 会议 and 纪要 on separate lines do not make 会议纪要.
    const std::vector<Case> cases{
        {{"增值税专用发票"}, {"票据"}, "发票"},
        {{"INVOICE No. 7"}, {"票据"}, "invoice"},
        {{"ID CARD"}, {"证件", "名片"}, "id card、card"},
        {{"会议", "纪要"}, {}, ""},
        {{"会议纪要"}, {"文档"}, "会议纪要"},
        {{"第三章"}, {"书籍"}, "第"},
        {{"第 12 页"}, {"书籍"}, "第"},
        {{"共3章"}, {"书籍"}, "章"},
        // 第 and 章 outside a chapter or page number say nothing of a book.
        {{"第一次见面"}, {}, ""},
        {{"第"}, {}, ""},
        {{"第二天 下午"}, {}, ""},
        {{"请盖章"}, {"文档"}, "盖章"},
        {{"第3名"}, {}, ""},
        {{"ISBN 978"}, {"书籍"}, "isbn"},
        {{"人民路 12 号"}, {"路牌"}, "路"},
        {{"今日特价菜单"}, {"菜单"}, "菜单"},
        {{"hello"}, {}, ""},
    };
    for (const auto& c : cases) {
        auto m = match_categories(c.lines);
        EXPECT_EQ(m.categories, c.categories) << c.lines[0];
        EXPECT_EQ(sample_text(m.keywords), c.sample) << c.lines[0];
    }
    // The sample is cut at 80 characters, not bytes, so a character of several bytes is never
    // split.
    EXPECT_EQ(sample_text({repeat("字", 100)}), repeat("字", 80));
}

TEST_F(TaggingDb, CategorizePreviewApplyAndUndoKeepTheUsersTags) {
    std::vector<qm::TextLine> receipt{{"发票", 0.9f}}, card{{"ID Card", 0.9f}}, plain{{"hello", 0.9f}};
    for (const char* p : {"/r.jpg", "/c.jpg", "/p.jpg"}) add_photo(p);
    // One photo matches a category the user has already tagged, one matches two categories and one
    // matches nothing, so scanned, matched and applied all come out different in meaning and can
    // be told apart.
    ASSERT_TRUE(qm::db::replace_photo_texts(*db, "/r.jpg", receipt));
    ASSERT_TRUE(qm::db::replace_photo_texts(*db, "/c.jpg", card));
    ASSERT_TRUE(qm::db::replace_photo_texts(*db, "/p.jpg", plain));
    // The user already tagged /r.jpg as 票据 by hand.
    ASSERT_TRUE(qm::db::replace_tags(*db, {{"票据", {"/r.jpg"}}}));

    auto preview = auto_categorize_preview(db.get(), 1);
    ASSERT_TRUE(preview) << preview.error().message;
    EXPECT_EQ(preview->scanned, 3u);
    EXPECT_EQ(preview->matched, 2u);
    EXPECT_EQ(preview->applied, 0u);
    EXPECT_TRUE(preview->preview);
    // The limit of 1 shortens the samples only; both matching photos are still counted.
    EXPECT_EQ(preview->samples.size(), 1u);
    // A photo counts in each of its categories, so two matched photos add up to three here. 票据 is
    // counted although the user's own tag already covers it.
    EXPECT_EQ(preview->perCategory, (std::map<std::string, std::uint64_t>{{"票据", 1}, {"证件", 1}, {"名片", 1}}));
    // A preview leaves no record of a run.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM task_runs"), "0");

    auto applied = auto_categorize_apply(db.get(), 50);
    ASSERT_TRUE(applied) << applied.error().message;
    EXPECT_FALSE(applied->preview);
    EXPECT_EQ(applied->applied, 2u);  // 证件 and 名片 on /c.jpg; /r.jpg already had 票据
    EXPECT_EQ(scalar("SELECT status || ',' || total || ',' || done FROM task_runs"), "done,3,2");
    // One log entry for each tag really added, and none for the 票据 that was there before.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM action_log WHERE action_type = 'tag_add'"), "2");

    auto undone = undo_auto_categorize(db.get());
    ASSERT_TRUE(undone);
    EXPECT_EQ(*undone, 2u);
    // Undo takes back the two tags the run added. The hand tag stays although the run had matched
    // the same name on the same photo.
    EXPECT_EQ(column("SELECT name || '@' || path FROM tags ORDER BY name"), (std::vector<std::string>{"票据@/r.jpg"}));
    // A second undo finds nothing left to take back and answers 0, not an error.
    EXPECT_EQ(*undo_auto_categorize(db.get()), 0u);
    EXPECT_EQ(auto_categorize_preview(nullptr).error().message, "DB 未初始化");
}

// The text of photos the library no longer holds (a removed source folder keeps its rows) is
// neither scanned nor matched, and gets no tag: the user would see categories of photos that
// are gone, and the apply would write tag rows for them.
TEST_F(TaggingDb, CategorizingKeepsToPhotosStillInTheLibrary) {
    add_photo("/kept/receipt.jpg");
    add_photo("/deleted/menu.jpg");
    const std::vector<qm::TextLine> receipt{{"发票", 0.9f}}, passport{{"护照", 0.9f}}, menu{{"菜单", 0.9f}};
    ASSERT_TRUE(qm::db::replace_photo_texts(*db, "/kept/receipt.jpg", receipt));
    // This path never had a photo row here, while the menu's row is deleted below. Text must be
    // left out in both situations.
    ASSERT_TRUE(qm::db::replace_photo_texts(*db, "/removed-folder/passport.jpg", passport));
    ASSERT_TRUE(qm::db::replace_photo_texts(*db, "/deleted/menu.jpg", menu));
    // Deleted with plain SQL, not through the index removal, so the service's own cleanup of
    // derived rows does not run.
    exec("DELETE FROM photos WHERE path = '/deleted/menu.jpg'");

    // Preview and apply must agree on what they scan and match. The preview runs first, so its
    // counts can't be influenced by tags the apply writes.
    for (const bool apply : {false, true}) {
        auto r = apply ? auto_categorize_apply(db.get(), 50) : auto_categorize_preview(db.get(), 50);
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(r->scanned, 1u) << apply;
        EXPECT_EQ(r->matched, 1u) << apply;
        EXPECT_EQ(r->perCategory, (std::map<std::string, std::uint64_t>{{"票据", 1}})) << apply;
        ASSERT_EQ(r->samples.size(), 1u) << apply;
        EXPECT_EQ(r->samples[0].path, "/kept/receipt.jpg") << apply;
        EXPECT_EQ(r->applied, apply ? 1u : 0u);
    }
    EXPECT_EQ(column("SELECT name || '@' || path FROM tags ORDER BY path"),
              (std::vector<std::string>{"票据@/kept/receipt.jpg"}));
    // The run's total also leaves out the texts without a photo: 1 and not 3.
    EXPECT_EQ(scalar("SELECT total || ',' || done FROM task_runs"), "1,1");
}

TEST_F(TaggingDb, BackgroundRunPublishesItsStateAndASecondStartWhilePendingStartsNothing) {
    std::vector<qm::TextLine> receipt{{"发票", 0.9f}};
    add_photo("/r.jpg");
    ASSERT_TRUE(qm::db::replace_photo_texts(*db, "/r.jpg", receipt));
    std::vector<std::function<void()>> jobs;
    // The job is queued and not run, which holds the first start in its pending state for as long
    // as the test needs.
    BackgroundCategorize how{[this] { return db.get(); }, [&](std::function<void()> job) { jobs.push_back(std::move(job)); },
                             false};
    ASSERT_TRUE(start_auto_categorize(how));
    EXPECT_FALSE(start_auto_categorize(how));  // the first is still pending
    // The refused start must not have queued a job of its own.
    ASSERT_EQ(jobs.size(), 1u);
    // The job runs on another thread than the one that started it. The join makes sure it has
    // finished before the state is read.
    std::thread worker(jobs.front());
    worker.join();
    auto state = qm::bridge::auto_categorize_state_watch().get();
    EXPECT_FALSE(state.running);
    EXPECT_EQ(state.done, 1u);
    EXPECT_EQ(state.applied, 1u);
    EXPECT_EQ(state.status, "done");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM task_runs WHERE status = 'done'"), "1");

    // Without the database the run ends in "error" and keeps the counts.
    BackgroundCategorize broken{[] { return static_cast<qm::db::LibraryDatabase*>(nullptr); },
                                [](std::function<void()> job) { job(); }, false};
    // This runner executes the job inside the call, so the state is final on return. Starting
    // works again because the first run has ended, and it returns true even though the run fails:
    // the failure shows only in the published state.
    ASSERT_TRUE(start_auto_categorize(broken));
    state = qm::bridge::auto_categorize_state_watch().get();
    EXPECT_FALSE(state.running);
    EXPECT_EQ(state.status, "error");
    // The 1 comes from the earlier run, since the failed one got nowhere. The published state is
    // shared by all runs, and an error changes its status without resetting the counts.
    EXPECT_EQ(state.done, 1u);
}

}  // namespace
