// Forgetting what was made from a photo: once it is deleted, purged or turned, nothing made from
// its old pixels may be shown again, the BlurHash placeholder included; other photos keep theirs.
#include "service/library/photo_caches.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "common/temp_dir.hpp"
#include "media/thumbnails/blurhash_cache.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qm;

TEST(PhotoCaches, RemovingAPhotosCachesForgetsItsPlaceholderToo) {
    qm_test::TempDir dir("qm-photo-caches");
    const media::ThumbnailLayout layout(dir / "thumbnails");
    fs::create_directories(layout.dir());
    const std::string gone = (dir / "Photos" / "turned.jpg").string();
    const std::string kept = (dir / "Photos" / "other.jpg").string();
    for (const auto& p : {gone, kept}) {
        std::ofstream(layout.thumbnail_path_for(p), std::ios::binary) << "\xFF\xD8\xFF\xE0";
        media::thumb_path_cache().with([&](auto& c) { c.put(p, layout.thumbnail_path_for(p)); });
    }
    auto& blurhashes = media::blurhash_cache();
    blurhashes.insert(gone, "LEHV6nWB2yk8pyo0");
    blurhashes.insert(kept, "L6PZfSi_.AyE_3t7");

    service::remove_photo_caches(layout, gone);

    EXPECT_FALSE(blurhashes.get(gone)) << "a new photo at this path would show the old placeholder";
    EXPECT_FALSE(fs::exists(layout.thumbnail_path_for(gone)));
    EXPECT_FALSE(media::thumb_path_cache().with([&](auto& c) { return c.contains(gone); }));
    EXPECT_EQ(blurhashes.get(kept), "L6PZfSi_.AyE_3t7");
    EXPECT_TRUE(fs::exists(layout.thumbnail_path_for(kept)));
    service::remove_photo_caches(layout, gone);  // twice: nothing left to remove is no error
    EXPECT_FALSE(blurhashes.get(gone));
}

}  // namespace
