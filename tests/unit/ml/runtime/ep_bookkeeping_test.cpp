/*
 * Checks how failed, cached and probed execution providers are recorded in config.json, with a
 * fresh folder for each test. Most cases seed a configuration through the fixture, call the ml
 * functions on that folder and load the file again to see what was stored. Where a call must write
 * nothing, the inode of the file is compared before and after. The functions that deal with expiry
 * take the time as an argument, so the limits can be tested to the second without waiting.
 */
#include <gtest/gtest.h>

#include "ml/runtime/clip_surroundings.hpp"
#include "ml/runtime/ep_bookkeeping.hpp"
#include "common/config_temp_dir.hpp"

using qm::AppConfig;
using qm::FailedEp;
namespace core = qm::core;
namespace ml = qm::ml;

namespace {

// The time is unsigned, so it has to stay above the lifetime and the ages that the tests subtract
// from it.
constexpr std::uint64_t kNow = 1'750'000'000;

struct EpBookkeeping : ::testing::Test {
    TempDir dir;
    // A failed save ends only this helper, as ASSERT returns from the function it stands in; the
    // test body goes on.
    void seed(const AppConfig& c) { ASSERT_TRUE(core::save_config(c, dir.path)); }
    AppConfig load() { return core::load_config(dir.path).value(); }
    // A save puts a new file in place, so an unchanged inode means that nothing was written.
    ino_t inode() { return inode_of(dir / "config.json"); }
};

}  // namespace

TEST_F(EpBookkeeping, MarkFailedKeepsOneNewestEntryPerProvider) {
    AppConfig c;
    // "other" is exactly as old as the lifetime and so already expired. The two marks for directml
    // leave one entry at kNow + 3, which is appended and therefore stands behind cuda.
    c.failed_eps = {{"directml", kNow - 10}, {"other", kNow - ml::kFailedEpLifetimeSecs}, {"cuda", kNow - 5}};
    seed(c);
    ml::mark_ep_failed_at("directml", kNow, dir.path);
    ml::mark_ep_failed_at("directml", kNow + 3, dir.path);
    EXPECT_EQ(load().failed_eps, (std::vector<FailedEp>{{"cuda", kNow - 5}, {"directml", kNow + 3}}))
        << "older entry of the provider and the expired one removed, order kept";
}

TEST_F(EpBookkeeping, CpuIsNeverRecordedNorTheFileTouched) {
    // The text is no valid JSON, so a save that started over from defaults would show up as
    // changed text.
    write_text(dir / "config.json", "{unreadable");
    ml::mark_ep_failed_at("cpu", kNow, dir.path);
    EXPECT_EQ(read_text(dir / "config.json"), "{unreadable");
    ml::mark_ep_failed_at("directml", kNow, dir.path);
    EXPECT_EQ(read_text(dir / "config.json"), "{unreadable") << "an unreadable file changes nothing";
    EXPECT_TRUE(ml::active_failed_eps_at(kNow, dir.path).empty());
}

TEST_F(EpBookkeeping, ActiveListExpiresAtSevenDays) {
    AppConfig c;
    // Seven days are 604,800 s: "a" is 604,799 s old and stays, "c" has reached the limit and
    // goes. "b" lies 100 s ahead, where a plain unsigned now - time would wrap to a huge age and
    // drop it.
    c.failed_eps = {{"a", kNow - 604'799}, {"b", kNow + 100}, {"c", kNow - 604'800}};
    seed(c);
    const auto active = ml::active_failed_eps_at(kNow, dir.path);
    EXPECT_EQ(active, (std::vector<FailedEp>{{"a", kNow - 604'799}, {"b", kNow + 100}}))
        << "one second short of expiry stays; a future time stays";
    EXPECT_EQ(load().failed_eps, active) << "the expired entry is removed from the file";

    const ino_t before = inode();
    EXPECT_EQ(ml::active_failed_eps_at(kNow, dir.path), active);
    EXPECT_EQ(inode(), before) << "nothing expired: no write";
}

TEST_F(EpBookkeeping, ResetMatchesExactlyAndWritesOnlyOnChange) {
    AppConfig c;
    c.failed_eps = {{"directml", kNow}, {"cuda", kNow}};
    seed(c);
    const ino_t before = inode();
    // The name is compared with its case, so "DirectML" matches no entry.
    ml::reset_failed_ep("DirectML", dir.path);
    EXPECT_EQ(inode(), before);
    EXPECT_EQ(load().failed_eps.size(), 2u);
    ml::reset_failed_ep("directml", dir.path);
    EXPECT_EQ(load().failed_eps, (std::vector<FailedEp>{{"cuda", kNow}}));
}

TEST_F(EpBookkeeping, CachedEpAndProbedFlag) {
    seed(AppConfig{});
    ino_t before = inode();
    ml::clear_cached_ep(dir.path);
    EXPECT_EQ(inode(), before) << "clearing an unset value writes nothing";
    ml::set_cached_ep("directml", dir.path);
    EXPECT_EQ(load().cached_ep, "directml");
    before = inode();
    // This setter saves without comparing, unlike clear_cached_ep and set_ep_probed, which write
    // only when the value changes.
    ml::set_cached_ep("directml", dir.path);
    EXPECT_NE(inode(), before) << "setting the same value still saves";
    ml::clear_cached_ep(dir.path);
    EXPECT_FALSE(load().cached_ep);

    ml::set_ep_probed(dir.path);
    EXPECT_TRUE(load().ep_probed);
    before = inode();
    ml::set_ep_probed(dir.path);
    EXPECT_EQ(inode(), before);
}

TEST_F(EpBookkeeping, ProbeMarkerSurvivesACrashAsAFailure) {
    seed(AppConfig{});
    ml::set_ep_probe_in_progress("directml", dir.path);
    EXPECT_EQ(load().ep_probe_in_progress, "directml") << "the marker is on disk before the probe";

    ::testing::internal::CaptureStderr();
    // A marker still on disk means that the session ended inside the probe. Recovery turns it into
    // a failed entry and removes it; if it stayed, the next recovery would record the same failure
    // again.
    ml::recover_interrupted_ep_probe_at(kNow, dir.path);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("[Config] Last session crashed while probing EP 'directml', marking it as failed"),
              std::string::npos)
        << log;
    const AppConfig after = load();
    EXPECT_FALSE(after.ep_probe_in_progress);
    EXPECT_EQ(after.failed_eps, (std::vector<FailedEp>{{"directml", kNow}}));

    const ino_t before = inode();
    ml::recover_interrupted_ep_probe_at(kNow, dir.path);
    EXPECT_EQ(inode(), before) << "no marker: nothing to save";

    ml::set_ep_probe_in_progress("cpu", dir.path);
    ml::recover_interrupted_ep_probe_at(kNow, dir.path);
    EXPECT_FALSE(load().ep_probe_in_progress);
    EXPECT_EQ(load().failed_eps.size(), 1u) << "cpu clears the marker and adds no entry";

    ml::set_ep_probe_in_progress("directml", dir.path);
    // This is the path of a probe that ended normally: with the marker gone, a later recovery has
    // nothing to report.
    ml::clear_ep_probe_in_progress(dir.path);
    EXPECT_FALSE(load().ep_probe_in_progress);
}

// A replacement that moves only the config folder takes the recovery's book-keeping with it:
// tests that load the engine must never write the user's config.json.
TEST_F(EpBookkeeping, TheSurroundingsKeepTheirBookkeepingInTheirOwnConfigFolder) {
    struct Scratch : ml::SystemClipSurroundings {
        std::filesystem::path dir;
        std::filesystem::path config_dir() const override { return dir; }
    };
    // The surroundings are installed by address, so the object is static and stays valid even if
    // the test is left before the old ones are back.
    static Scratch scratch;
    scratch.dir = dir.path;
    const ml::ClipSurroundings* before = &ml::clip_surroundings();
    ml::set_clip_surroundings(&scratch);
    ml::clip_surroundings().mark_ep_failed("directml");
    // Results are only collected here and asserted after the surroundings are restored, since a
    // failing ASSERT would return with scratch still installed.
    const auto marked = ml::active_failed_eps(dir.path);
    ml::clip_surroundings().reset_failed_ep("directml");
    const auto reset = ml::active_failed_eps(dir.path);
    ml::set_clip_surroundings(nullptr);
    EXPECT_NE(&ml::clip_surroundings(), &scratch) << "nullptr puts the system's back";
    ml::set_clip_surroundings(before);  // the cases after this one keep what they had
    ASSERT_EQ(marked.size(), 1u);
    EXPECT_EQ(marked.front().ep, "directml");
    EXPECT_TRUE(reset.empty());
}
