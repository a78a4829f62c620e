// Temp files that a killed writer left in the thumbnail and preview folders: no count, limit or
// clean-up sees them, so without their own sweep the folders grew by them at every crash.
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "media/thumbnails/blurhash_cache.hpp"
#include "media/previews/preview_cache.hpp"
#include "media/thumbnails/thumbnail_cache.hpp"
#include "unit/media/media_fixture.hpp"

namespace {

using namespace qm::media;
using namespace std::chrono_literals;

struct Entry {
    const char* name;
    std::chrono::minutes age;
    bool stays;
};

// What a sweep of `dir` keeps: only temp names untouched for ten minutes go.
void seed(const fs::path& dir, std::initializer_list<Entry> entries) {
    for (const auto& e : entries) {
        mt::write(dir / e.name, "\xFF\xD8\xFF partial");
        fs::last_write_time(dir / e.name, fs::file_time_type::clock::now() - e.age);
    }
}
void expect_kept(const fs::path& dir, std::initializer_list<Entry> entries) {
    for (const auto& e : entries) EXPECT_EQ(fs::exists(dir / e.name), e.stays) << e.name;
}

TEST(AbandonedTempFiles, GoAtTheThumbnailFoldersFirstUseAndAtEveryPreviewTrim) {
    const auto entries = {
        Entry{".v3_0123456789ab.jpg.tmp-4242-7", 60min, false},  // a thumbnail job killed mid-write
        Entry{".blurhashes.json.tmp-AbC123", 11min, false},      // a killed save of the BlurHash file
        Entry{".v3_ba9876543210.jpg.tmp-4243-1", 1min, true},    // a writer may still be at it
        Entry{"v3_0123456789ab.jpg", 60min, true},               // a thumbnail
        Entry{".hidden", 60min, true},                           // not a temp name
    };
    {
        mt::TempDir root;
        const auto dir = root.path / "thumbnails";
        fs::create_directories(dir);
        mt::write(dir / "cache_version", "v3");
        seed(dir, entries);
        BlurhashCache cache(dir / "blurhashes.json");
        prepare_thumbnail_dir(dir, cache);
        for (int i = 0; i < 200 && fs::exists(dir / ".v3_0123456789ab.jpg.tmp-4242-7"); ++i) std::this_thread::sleep_for(20ms);
        expect_kept(dir, entries);
    }
    {
        mt::TempDir root;
        PreviewCache previews(root.path / "previews");
        const auto preview_entries = {
            Entry{".p_0123456789ab_1700000000_1600.jpg.tmp-4242-3", 30min, false},
            Entry{".p_0123456789ab_1700000000_2560.jpg.tmp-4242-4", 0min, true},
            Entry{"p_0123456789ab_1700000000_1600.jpg", 30min, true},
        };
        seed(previews.dir(), preview_entries);
        EXPECT_EQ(previews.trim(1u << 30), 0u) << "under the limit: no preview goes";
        expect_kept(previews.dir(), preview_entries);
    }
}

// A photo saved over or replaced in place keeps its thumbnail's name; only the times tell the
// old picture. Setting a photo's time here moves its status-change time to now, so the
// thumbnails of the cases that must stay current are stamped a little after now.
TEST(ThumbnailCurrency, AThumbnailOlderThanItsPhotosLastChangeIsNotCurrent) {
    mt::TempDir dir;
    const auto now = fs::file_time_type::clock::now();
    const std::string jpeg_start("\xFF\xD8\xFF\xE0", 4);
    struct Case {
        const char* why;
        const char* thumb_bytes;  // nullptr: no thumbnail file
        std::chrono::minutes thumb_age;  // negative: after now
        bool photo_exists;
        std::chrono::minutes photo_age;  // negative: a time in the future
        bool current;
    } cases[] = {
        {"written after the photo's last change", "jpeg", -1min, true, 60min, true},
        {"the photo was saved over after it", "jpeg", 60min, true, 10min, false},
        {"another file moved over the photo with an older time of its own", "jpeg", 60min, true, 120min, false},
        {"a photo dated in the future counts as unchanged", "jpeg", 10min, true, -600min, true},
        {"a photo whose time cannot be read", "jpeg", 10min, false, 0min, true},
        {"no thumbnail", nullptr, 0min, true, 60min, false},
        {"not a thumbnail however new", "junk", -1min, true, 60min, false},
    };
    int i = 0;
    for (const auto& c : cases) {
        const auto photo = dir.path / fmt::format("p{}.jpg", i);
        const auto thumb = dir.path / fmt::format("t{}.jpg", i++);
        if (c.photo_exists) {
            mt::write(photo, "photo");
            fs::last_write_time(photo, now - c.photo_age);
        }
        if (c.thumb_bytes) {
            mt::write(thumb, std::string_view(c.thumb_bytes) == "jpeg" ? jpeg_start : std::string(c.thumb_bytes));
            fs::last_write_time(thumb, now - c.thumb_age);
        }
        EXPECT_EQ(thumbnail_is_current(thumb, photo), c.current) << c.why;
    }
}

}  // namespace
