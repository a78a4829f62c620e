// Query vectors: prompt expansion, averaging, the cache and its bound, over a recording fake
// provider; and with the tiny CLIP models, a colour word's query lands on that colour's photo.
#include <cmath>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <vips/vips.h>

#include "common/scratch_clip_config.hpp"
#include "core/shared_state.hpp"
#include "ml/engine/clip_engine.hpp"
#include "ml/provider.hpp"
#include "service/search/query_embedding.hpp"

namespace {

using qm::Result;
using qm::ml::Embedding;
using namespace qm::service;

// Each text maps to a fixed one-hot direction; listed texts fail.
class FakeProvider : public qm::ml::EmbeddingProvider {
public:
    // Mutable because the provider interface is const while the calls still have to be recorded.
    // Both lists log a call before any failure is returned, so failed attempts count too.
    mutable std::vector<std::string> single_calls;
    mutable std::vector<std::vector<std::string>> batch_calls;
    // Breaks the batch call alone; single texts then fail only if they are listed in failing.
    bool fail_batch = false;
    std::vector<std::string> failing;
    bool zero = false;

    std::string_view name() const override { return "fake"; }
    bool is_remote() const override { return false; }
    const qm::ml::ModelInfo& model_info() const override {
        // The dimension here has to agree with dim() and with the length of the vectors built in
        // vec().
        static const qm::ml::ModelInfo info{"fake", 4, 52};
        return info;
    }
    std::size_t dim() const override { return 4; }
    Result<Embedding> embed_text(std::string_view text) const override {
        single_calls.emplace_back(text);
        for (const auto& f : failing)
            if (f == text) return qm::fail("boom {}", text);
        return vec(text);
    }
    Result<std::vector<Embedding>> embed_texts(std::span<const std::string> texts) const override {
        batch_calls.emplace_back(texts.begin(), texts.end());
        if (fail_batch) return qm::fail("batch down");
        std::vector<Embedding> out;
        for (const auto& t : texts) out.push_back(vec(t));
        return out;
    }
    Result<Embedding> embed_image(std::span<const std::uint8_t>) const override { return qm::fail("no"); }
    Result<Embedding> embed_image_rgb(std::span<const std::uint8_t>) const override { return qm::fail("no"); }
    Result<std::vector<Embedding>> embed_images_rgb(std::span<const std::vector<std::uint8_t>>) const override {
        return qm::fail("no");
    }
    Result<std::vector<Embedding>> embed_images(std::span<const std::vector<std::uint8_t>>) const override {
        return qm::fail("no");
    }
    std::string execution_provider() const override { return "CPU"; }

private:
    Embedding vec(std::string_view text) const {
        Embedding v(4, 0.0f);
        // The hash picks one of four axes, so equal texts agree within a run but different texts
        // may share an axis. With zero set, the vector keeps no direction at all.
        if (!zero) v[std::hash<std::string_view>{}(text) % 4] = 1.0f;
        return v;
    }
};

// The limit is ten characters after trimming, counted as code points and not bytes: ten ideographs
// (30 bytes in UTF-8) still expand, and so does "a red car!", while an eleventh character leaves
// the query alone. An empty query is short as well and yields the bare affixes.
TEST(QueryPrompts, ShortQueriesExpandToFourAfterTrimming) {
    const struct {
        std::string query;
        std::vector<std::string> prompts;
    } cases[] = {
        {"猫", {"猫", "猫的照片", "猫的图片", "拍摄猫"}},
        {" 猫 ", {"猫", "猫的照片", "猫的图片", "拍摄猫"}},
        {"\u3000\t猫\n", {"猫", "猫的照片", "猫的图片", "拍摄猫"}},
        {"", {"", "的照片", "的图片", "拍摄"}},
        {"一只在草地上奔跑的小", {"一只在草地上奔跑的小", "一只在草地上奔跑的小的照片", "一只在草地上奔跑的小的图片",
                                "拍摄一只在草地上奔跑的小"}},
        {"一只在草地上奔跑的小狗", {"一只在草地上奔跑的小狗"}},
        {"a red car!", {"a red car!", "a red car!的照片", "a red car!的图片", "拍摄a red car!"}},
        {"a red car!!", {"a red car!!"}},
    };
    for (const auto& c : cases) EXPECT_EQ(query_prompts(c.query), c.prompts) << c.query;
}

TEST(EmbedQuery, AveragesNormalisesAndCachesShortQueries) {
    // The cache is shared by all the tests here and outlives each one's provider, so a test that
    // counts calls or entries has to start by emptying it.
    clear_query_cache();
    FakeProvider p;
    auto v = embed_query(p, "猫");
    ASSERT_TRUE(v) << v.error().message;
    ASSERT_EQ(p.batch_calls.size(), 1u);
    EXPECT_EQ(p.batch_calls[0], (std::vector<std::string>{"猫", "猫的照片", "猫的图片", "拍摄猫"}));
    float norm = 0;
    for (float x : *v) norm += x * x;
    // Averaging unit vectors shortens them. If two prompts fall on one axis and the others on two
    // more, the mean is (0.5, 0.25, 0.25, 0) with length about 0.61, so the result has to be
    // scaled back to 1.
    EXPECT_NEAR(norm, 1.0f, 1e-5f);

    auto again = embed_query(p, "猫");
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *v);
    EXPECT_EQ(p.batch_calls.size(), 1u) << "a cached query costs no inference";

    // The padded form is a key of its own, with the same vector.
    auto padded = embed_query(p, " 猫 ");
    ASSERT_TRUE(padded);
    EXPECT_EQ(*padded, *v);
    EXPECT_EQ(p.batch_calls.size(), 2u);
    // Two entries now, for the bare and the padded text. The key is the raw query, although the
    // prompts are built from the trimmed one.
    EXPECT_EQ(query_cache_size(), 2u);

    // Long queries go alone and are never cached.
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(embed_query(p, "一只在草地上奔跑的小狗"));
    EXPECT_EQ(p.single_calls.size(), 2u);
    EXPECT_EQ(query_cache_size(), 2u);
}

// The cache's vector itself, not a copy: one inference, one vector for every search of the text,
// which a later emptying of the cache leaves whole in the hands of a search that holds it.
TEST(EmbedQuery, QueryVectorSharesTheCachedVector) {
    clear_query_cache();
    FakeProvider p;
    auto first = query_vector(p, "猫");
    ASSERT_TRUE(first) << first.error().message;
    auto again = query_vector(p, "猫");
    ASSERT_TRUE(again);
    // Compares addresses, not contents: both calls must hand out the same object.
    EXPECT_EQ(again->get(), first->get()) << "a cached query is handed out, not copied";
    EXPECT_EQ(p.batch_calls.size(), 1u);
    // embed_query reads the same cache but returns the vector by value.
    auto copied = embed_query(p, "猫");
    ASSERT_TRUE(copied);
    EXPECT_EQ(*copied, **first);

    // Keeps the numbers in a separate copy, so that the shared vector can be compared with what it
    // held before the cache was emptied.
    const std::vector<float> held = **first;
    clear_query_cache();
    // Running up to and including the limit inserts one key more than the cache holds, so it is
    // emptied once from within, on top of the explicit clear.
    for (std::size_t i = 0; i <= kQueryCacheLimit; ++i) ASSERT_TRUE(query_vector(p, "q" + std::to_string(i)));
    EXPECT_EQ(**first, held) << "emptying the cache leaves a held vector as it was";

    // A long query is never cached: each search embeds it again into a vector of its own.
    auto long_once = query_vector(p, "一只在草地上奔跑的小狗");
    auto long_twice = query_vector(p, "一只在草地上奔跑的小狗");
    ASSERT_TRUE(long_once && long_twice);
    // Both results are still held here, so their addresses can differ only if there really are two
    // vectors.
    EXPECT_NE(long_once->get(), long_twice->get());
    EXPECT_EQ(**long_once, **long_twice);
    EXPECT_EQ(p.single_calls.size(), 2u);
}

TEST(EmbedQuery, BatchFailureFallsBackToTheTextsThatWork) {
    clear_query_cache();
    FakeProvider p;
    p.fail_batch = true;
    // With the batch down, the four prompts are tried one by one in order, and two of them fail.
    // One failed prompt must not stop the ones after it.
    p.failing = {"狗的照片", "拍摄狗"};
    auto v = embed_query(p, "狗");
    ASSERT_TRUE(v) << v.error().message;
    EXPECT_EQ(p.single_calls, (std::vector<std::string>{"狗", "狗的照片", "狗的图片", "拍摄狗"}));
    // The normalised mean of the two vectors that came back.
    FakeProvider ref;
    // Rebuilds the expected vector from the two surviving prompts. On different axes they average
    // to 0.5 and 0.5 with length 0.7071, so each becomes 0.7071; on the same axis the result is
    // simply 1.
    Embedding expected(4, 0.0f);
    for (const char* t : {"狗", "狗的图片"}) {
        auto one = ref.embed_text(t);
        for (int i = 0; i < 4; ++i) expected[i] += (*one)[i] / 2;
    }
    float s = 0;
    for (float x : expected) s += x * x;
    for (int i = 0; i < 4; ++i) EXPECT_NEAR((*v)[i], expected[i] / std::sqrt(s), 1e-6f);

    // Nothing at all: the query's own text in the error, nothing cached.
    clear_query_cache();
    // The batch is still switched off, so now no prompt succeeds. The listed texts have no leading
    // space because prompts come from the trimmed query, while the error quotes the query as
    // typed.
    p.failing = {"鱼", "鱼的照片", "鱼的图片", "拍摄鱼"};
    auto none = embed_query(p, " 鱼");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message, "无法解析搜索关键词 ' 鱼'");
    // A failure must leave no entry, or a later retry would be answered from the cache instead of
    // asking the provider.
    EXPECT_EQ(query_cache_size(), 0u);
}

TEST(EmbedQuery, ZeroMeanAndTheCacheBound) {
    clear_query_cache();
    FakeProvider zero;
    zero.zero = true;
    auto v = embed_query(zero, "零");
    ASSERT_TRUE(v);
    // A zero mean has no length to divide by. It has to come back as zeros, since 0/0 would give
    // NaN, which compares unequal to everything and would fail here.
    EXPECT_EQ(*v, Embedding(4, 0.0f));

    // Emptied again so that the count below starts from nothing, whatever the zero query left
    // behind.
    clear_query_cache();
    FakeProvider p;
    for (std::size_t i = 0; i < kQueryCacheLimit; ++i) ASSERT_TRUE(embed_query(p, "q" + std::to_string(i)));
    EXPECT_EQ(query_cache_size(), kQueryCacheLimit);
    ASSERT_TRUE(embed_query(p, "one more"));
    // A full cache is dropped whole before the new entry goes in, so the size falls from the limit
    // to 1 instead of staying at the limit.
    EXPECT_EQ(query_cache_size(), 1u);
}

TEST(Similarity, FromTheStoreDistance) {
    EXPECT_DOUBLE_EQ(similarity_from_distance(0.0f), 1.0);  // dot 1
    EXPECT_DOUBLE_EQ(similarity_from_distance(1.0f), 0.5);  // dot 0
    EXPECT_DOUBLE_EQ(similarity_from_distance(2.0f), 0.0);  // dot -1
    EXPECT_DOUBLE_EQ(similarity_from_distance(3.0f), 0.0);
    EXPECT_DOUBLE_EQ(similarity_from_distance(std::nanf("")), 0.0);
}

// Encodes a 32 by 32 image of a single colour as PNG and returns an empty vector if the encoder
// fails. The static makes libvips start once, on the first call.
std::vector<std::uint8_t> png(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    static const bool started = vips_init("quillmere-tests") == 0;
    (void)started;
    std::vector<std::uint8_t> px(32 * 32 * 3);
    for (std::size_t i = 0; i < px.size(); i += 3) px[i] = r, px[i + 1] = g, px[i + 2] = b;
    // The copying constructor gives the image its own pixels, so it does not depend on px.
    VipsImage* im = vips_image_new_from_memory_copy(px.data(), px.size(), 32, 32, 3, VIPS_FORMAT_UCHAR);
    void* buf = nullptr;
    std::size_t len = 0;
    const int rc = vips_pngsave_buffer(im, &buf, &len, nullptr);
    g_object_unref(im);
    std::vector<std::uint8_t> out;
    if (rc == 0) out.assign(static_cast<std::uint8_t*>(buf), static_cast<std::uint8_t*>(buf) + len);
    // The encoder allocates the buffer and leaves it to the caller, so it is freed with GLib's
    // function after the bytes are copied. After a failure buf may still be null, which g_free
    // accepts.
    g_free(buf);
    return out;
}

TEST(EmbedQuery, ColourWordFindsThePhotoOfThatColourWithTheTinyModels) {
    qm::core::clip_child_process().store(true);  // in process: no worker child
    const char* bin = std::getenv("QM_BINARY_DIR");
    // The provider book-keeping goes to a scratch config.json.
    static const qm_test::ScratchClipConfig config(std::filesystem::path(bin ? bin : "/tmp") / "test-scratch" /
                                                   "models-query-config");
    // Receives a pointer, which is why the config is static: the object stays alive after this
    // test returns.
    qm::ml::set_clip_surroundings(&config);
    const qm::ml::EmbeddingProvider& provider = qm::ml::in_process_clip();
    ASSERT_TRUE(provider.load(std::filesystem::path(bin ? bin : ".") / "fixtures" / "clip"));
    // Entries left by the fake provider hold 4 floats, and a hit on one would fail the dimension
    // check below.
    clear_query_cache();
    // The order (red, green, blue) is what the photo indexes in the cases refer to.
    const std::vector<std::vector<std::uint8_t>> photos{png(220, 30, 25), png(30, 180, 40), png(25, 50, 230)};
    auto images = provider.embed_images(photos);
    ASSERT_TRUE(images) << images.error().message;
    const struct {
        const char* query;
        std::size_t photo;
    } cases[] = {{"红色", 0}, {"red", 0}, {"绿色", 1}, {" green ", 1}, {"蓝色", 2}};
    for (const auto& c : cases) {
        auto q = embed_query(provider, c.query);
        ASSERT_TRUE(q) << q.error().message;
        ASSERT_EQ(q->size(), qm::ml::kEmbeddingDim);
        std::size_t best = 0;
        // The dot product of two unit vectors is at least -1, so starting at -2 lets the first
        // photo take the lead whatever its score.
        float best_dot = -2;
        for (std::size_t p = 0; p < images->size(); ++p) {
            float d = 0;
            for (std::size_t i = 0; i < q->size(); ++i) d += (*q)[i] * (*images)[p][i];
            if (d > best_dot) best_dot = d, best = p;
        }
        // Only the ranking is checked, not the scores, so a query passes as soon as its colour
        // beats the other two.
        EXPECT_EQ(best, c.photo) << c.query;
    }
}

}  // namespace
