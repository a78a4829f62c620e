// The BlurHash cache across a restart: the file keeps which hashes were used last, so a full
// cache that loads it evicts what the last run evicted next, not whatever sorts first.
#include "media/thumbnails/blurhash_cache.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "unit/media/media_fixture.hpp"

namespace {

using namespace qm::media;

TEST(BlurhashCacheRestart, KeepsTheRecentlyUsedOrder) {
    mt::TempDir dir;
    const auto file = dir.path / "blurhashes.json";
    {
        BlurhashCache cache(file, 3);
        cache.insert("/b/used-first.jpg", "h1");
        cache.insert("/z/used-second.jpg", "h2");
        cache.insert("/a/used-last.jpg", "h3");
        ASSERT_TRUE(cache.get("/b/used-first.jpg"));  // a hit is a use: now the most recent
        ASSERT_TRUE(cache.save());
    }
    BlurhashCache again(file, 3);
    ASSERT_EQ(again.load(), 3u);
    // Each new hash pushes out the least recently used one of the last run.
    struct Step {
        const char* inserted;
        const char* evicted;
    } steps[] = {{"/n/1.jpg", "/z/used-second.jpg"}, {"/n/2.jpg", "/a/used-last.jpg"}, {"/n/3.jpg", "/b/used-first.jpg"}};
    for (const auto& s : steps) {
        again.insert(s.inserted, "h");
        EXPECT_FALSE(again.get(s.evicted)) << s.inserted;
    }
}

TEST(BlurhashCacheRestart, AFileThatIsNoObjectOfTextsLoadsNothing) {
    struct Case {
        const char* text;
        bool loads;
        std::size_t entries;
    } cases[] = {
        {R"({"/p/a.jpg":"LEHV6nWB2yk8pyo0","/p/b.jpg":7,"/p/c.jpg":{"x":[1]}})", true, 1},  // non-texts skipped
        {R"({"/p/a.jpg":"old","/p/a.jpg":"new"})", true, 1},                                // the last one stands
        {R"(["/p/a.jpg","h"])", false, 0},
        {R"({"/p/a.jpg":"h"} trailing)", false, 0},
        {R"({"/p/a.jpg":"h")", false, 0},
        {"", false, 0},
    };
    for (const auto& c : cases) {
        mt::TempDir dir;
        const auto file = dir.path / "blurhashes.json";
        mt::write(file, c.text);
        BlurhashCache cache(file);
        auto loaded = cache.load();
        EXPECT_EQ(loaded.has_value(), c.loads) << c.text;
        EXPECT_EQ(cache.size(), c.entries) << c.text;
    }
    mt::TempDir dir;
    const auto file = dir.path / "blurhashes.json";
    mt::write(file, R"({"/p/a.jpg":"old","/p/a.jpg":"new"})");
    BlurhashCache cache(file);
    ASSERT_TRUE(cache.load());
    EXPECT_EQ(cache.get("/p/a.jpg"), "new");
}

// A photo that is gone or turned loses its hash: the file saved afterwards leaves it out and
// keeps the others in their order, and the freed place pushes nobody else out.
TEST(BlurhashCacheErase, TheFileLeavesTheErasedPhotoOut) {
    mt::TempDir dir;
    const auto file = dir.path / "blurhashes.json";
    BlurhashCache cache(file, 3);
    cache.insert("/p/a.jpg", "ha");
    cache.insert("/p/gone.jpg", "hg");
    cache.insert("/p/c.jpg", "hc");
    cache.erase("/p/gone.jpg");
    cache.erase("/p/never-cached.jpg");
    EXPECT_FALSE(cache.get("/p/gone.jpg"));
    EXPECT_EQ(cache.size(), 2u);
    ASSERT_EQ(cache.save(), 2u);
    EXPECT_EQ(mt::read(file), R"({"/p/a.jpg":"ha","/p/c.jpg":"hc"})");
    cache.insert("/p/d.jpg", "hd");
    EXPECT_EQ(cache.get("/p/a.jpg"), "ha") << "the erased entry's place was free";
}

// Two saves at once (the hundredth insertion, the end of a run, the exit): the one that took
// the entries later must be the one the file keeps, or the newer hashes are lost until the next
// save. The earlier save is held between its copy and its write while the later one runs; the
// hold ends when the later save is done or, when saves exclude each other as they must, after a
// short wait that the result does not depend on.
TEST(BlurhashCacheSave, TheFileKeepsTheSaveThatCopiedLast) {
    mt::TempDir dir;
    const auto file = dir.path / "blurhashes.json";
    std::mutex m;
    std::condition_variable cv;
    int copies = 0;
    bool later_saved = false;
    BlurhashCache cache(file, 10, [&] {
        std::unique_lock lock(m);
        if (++copies != 1) return;
        cv.notify_all();
        cv.wait_for(lock, std::chrono::milliseconds(300), [&] { return later_saved; });
    });
    cache.insert("/p/a.jpg", "ha");
    std::thread earlier([&] { EXPECT_TRUE(cache.save()); });
    {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return copies == 1; });
    }
    cache.insert("/p/b.jpg", "hb");
    std::thread later([&] {
        EXPECT_TRUE(cache.save());
        std::lock_guard lock(m);
        later_saved = true;
        cv.notify_all();
    });
    earlier.join();
    later.join();
    EXPECT_EQ(mt::read(file), R"({"/p/a.jpg":"ha","/p/b.jpg":"hb"})");
}

}  // namespace
