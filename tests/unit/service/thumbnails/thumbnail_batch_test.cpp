// The thumbnail batch's cap, on paths outside the asset scope (they answer themselves and are
// never read); the split of a batch around the scope is the thumbnail commands' test.
#include "service/thumbnails/thumbnail_batch.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(ThumbnailBatch, TakesTheFirstTwoHundredPhotosOfARequest) {
    std::vector<std::string> paths;
    for (int i = 0; i < 250; ++i) paths.push_back("/qm-no-such-library/p" + std::to_string(1000 + i) + ".jpg");
    const auto shown = qm::service::scoped_images_batch(paths, false, false);
    ASSERT_EQ(shown.size(), qm::service::kImagesBatchLimit);
    EXPECT_EQ(shown.size(), 200u);
    for (std::size_t i = 0; i < paths.size(); ++i) {
        const auto it = shown.find(paths[i]);
        if (i < 200) {
            ASSERT_NE(it, shown.end()) << paths[i];
            EXPECT_EQ(it->second, paths[i]) << "outside the scope a photo answers its own path";
        } else {
            EXPECT_EQ(it, shown.end()) << paths[i] << " is past the cap";
        }
    }
    EXPECT_TRUE(qm::service::scoped_images_batch(paths, true, false).empty())
        << "asked for existing thumbnails only, nothing outside the scope answers";
}

}  // namespace
