// The machine-learning settings in a config.json of the test's own: what each change stores,
// the batch size it locks, and a file that does not read staying as it is.
#include "service/models/ml_settings.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/temp_dir.hpp"
#include "ml/clip_state_seams.hpp"
#include "ml/engine/embed_batch.hpp"
#include "platform/file_io.hpp"

namespace {

using namespace qm;
using nlohmann::json;

class MlSettings : public ::testing::Test {
protected:
    void TearDown() override { ml::reset_embed_batch(); }
    json config() const { return json::parse(*platform::read_file(dir / "config.json")); }
    void write_config(const std::string& text) const { ASSERT_TRUE(platform::write_file_atomic(dir / "config.json", text)); }
    qm_test::TempDir dir{"qm-ml-settings"};
};

TEST_F(MlSettings, TheBatchSizeIsSavedAndLockedAtOnceWithinItsRange) {
    struct Case { std::optional<std::uint64_t> size; const char* refusal; };
    const Case refused[] = {{0, "推理批大小必须在 1 到 256 之间，当前为 0"},
                            {257, "推理批大小必须在 1 到 256 之间，当前为 257"}};
    ASSERT_TRUE(service::set_embed_batch(12, dir.path));
    EXPECT_EQ(config()["embed_batch"], 12);
    EXPECT_EQ(ml::effective_embed_batch(), 12u) << "the indexing jobs' next batch takes it";
    for (const auto& c : refused) {
        const auto r = service::set_embed_batch(c.size, dir.path);
        ASSERT_FALSE(r) << *c.size;
        EXPECT_EQ(r.error().message, c.refusal);
        EXPECT_EQ(config()["embed_batch"], 12) << *c.size;
        EXPECT_EQ(ml::effective_embed_batch(), 12u) << *c.size;
    }
    ASSERT_TRUE(service::set_embed_batch(256, dir.path));
    EXPECT_EQ(ml::effective_embed_batch(), 256u);
    ASSERT_TRUE(service::set_embed_batch(std::nullopt, dir.path));
    EXPECT_TRUE(config()["embed_batch"].is_null());
    EXPECT_NE(ml::effective_embed_batch(), 256u) << "no lock: the provider's size again";
}

TEST_F(MlSettings, ABackendChangeAndAResetForgetTheChosenProviders) {
    write_config(R"({"compute_backend":"","cached_ep":"directml","failed_eps":[{"ep":"directml","at":5}],"ep_probed":true})");
    EXPECT_EQ(service::ml_config(dir.path).compute_backend, "") << "an empty backend is answered as stored";
    EXPECT_EQ(service::ml_config(dir.path).model_download_url, "") << "no address is built in";

    ASSERT_TRUE(service::set_ml_config("cpu", "", dir.path));
    EXPECT_EQ(config()["compute_backend"], "cpu");
    EXPECT_EQ(config()["model_download_url"], "");
    EXPECT_TRUE(config()["cached_ep"].is_null());
    EXPECT_EQ(config()["failed_eps"], json::array());
    EXPECT_EQ(config()["ep_probed"], true) << "the probe flag is not the settings panel's";

    write_config(R"({"compute_backend":"cpu","cached_ep":"cpu","failed_eps":[{"ep":"directml","at":5}]})");
    ASSERT_TRUE(service::reset_ep_cache(dir.path));
    EXPECT_TRUE(config()["cached_ep"].is_null());
    EXPECT_EQ(config()["failed_eps"], json::array());
    EXPECT_EQ(config()["compute_backend"], "cpu");
}

TEST_F(MlSettings, AConfigThatDoesNotReadIsNeverReplacedAndLocksNothing) {
    ASSERT_TRUE(service::set_embed_batch(8, dir.path));
    write_config("{broken");
    EXPECT_FALSE(service::set_embed_batch(16, dir.path));
    EXPECT_EQ(ml::effective_embed_batch(), 8u) << "a size that was not saved is not used either";
    EXPECT_FALSE(service::set_ml_config("cpu", "", dir.path));
    EXPECT_FALSE(service::reset_ep_cache(dir.path));
    EXPECT_EQ(*platform::read_file(dir / "config.json"), "{broken");
    EXPECT_EQ(service::ml_config(dir.path).compute_backend, "auto") << "the getter answers the defaults";
}

}  // namespace
