/*
 * Tests the store that keeps one record as a JSON file in a folder and announces saves through an
 * event sink. Loading tells three outcomes apart: no record, an error, or the record. Saving goes
 * through a temp file that is renamed over the old one, and an event follows only after success
 * and only once a sink is attached. The tests read and damage the file directly to see what is
 * really on disk.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "bridge/stores.hpp"
#include "bridge/sync_store.hpp"
#include "unit/bridge/bridge_fixture.hpp"
#include "common/temp_dir.hpp"
#include "platform/file_io.hpp"

namespace fs = std::filesystem;
using qm::CloseBehavior;
using qm::SavedWindowState;
using qm::bridge::SyncStore;

namespace {

// Binary mode keeps the bytes as given, which the line break and bad UTF-8 cases need. The
// temporary stream closes at the end of the statement, so the next load sees the whole text.
void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
// A file that cannot be read gives a marker text, so a comparison fails with a readable message.
std::string read(const fs::path& p) { return qm::platform::read_file(p).value_or("<missing>"); }

}  // namespace

TEST(SyncStore, LoadsNoneErrorsOrTheRecord) {
    qm_test::TempDir tmp("qm-sync");
    auto store = SyncStore::in_folder("behavior", tmp / "bridge");
    EXPECT_TRUE(fs::is_directory(tmp / "bridge")) << "building the store creates its folder";
    EXPECT_EQ(store->path(), tmp / "bridge" / "behavior.json");

    struct Case { std::optional<std::string> file; std::string want; const char* why; };
    const Case cases[] = {
        {std::nullopt, "none", "no file"},
        {std::string(" \n\t\r\n"), "none", "blank file"},
        {std::string("{}"), "false,false,false", "an object lacking keys gives false"},
        {std::string(R"({"minimize_on_close":true,"show_tray_icon":true,"close_action_prompted":false,"x":1})"),
         "true,true,false", "an unknown key is skipped"},
        {std::string("{not json"), "Deserialize failed: ", "malformed"},
        {std::string(R"({"show_tray_icon":"yes"})"), "Deserialize failed: invalid type", "a known key of the wrong type"},
        {std::string("{\"show_tray_icon\":\"\xff\"}"), "Read failed: stream did not contain valid UTF-8", "bad UTF-8"},
    };
    // Each outcome is turned into one text: the error message, "none", or the three flags. Only
    // its beginning is compared, so the parser's own wording after "Deserialize failed: " may
    // change.
    for (const auto& c : cases) {
        // Removes the file of the case before; the first case depends on there being none.
        fs::remove(store->path());
        if (c.file) write(store->path(), *c.file);
        auto got = store->load<CloseBehavior>();
        std::string text;
        if (!got) text = got.error().message;
        else if (!*got) text = "none";
        else text = fmt::format("{},{},{}", (*got)->minimize_on_close, (*got)->show_tray_icon, (*got)->close_action_prompted);
        EXPECT_TRUE(text.starts_with(c.want)) << c.why << ": " << text;
        if (c.file) EXPECT_EQ(read(store->path()), *c.file) << c.why << ": a load never rewrites the file";
    }
}

TEST(SyncStore, SaveReplacesTheFileWholeAndAnnouncesOnceAttached) {
    qm_test::TempDir tmp("qm-sync");
    qm_test::RecordingSink seen;
    auto store = SyncStore::in_folder("behavior", tmp.path);
    ASSERT_TRUE(store->save(CloseBehavior{true, false, true}));
    // The save before attach sends nothing, then or later: the count after the second save is 1,
    // not 2.
    EXPECT_TRUE(seen.events().empty());
    // The file is indented and keeps the record's field order, while the event further down is
    // compact with its keys sorted.
    EXPECT_EQ(read(store->path()),
              "{\n  \"minimize_on_close\": true,\n  \"show_tray_icon\": false,\n  \"close_action_prompted\": true\n}");

    store->attach(seen.sink());
    ASSERT_TRUE(store->save(CloseBehavior{false, true, false}));
    ASSERT_EQ(seen.events().size(), 1u);
    EXPECT_EQ(seen.events()[0].name, "bridge:sync-changed:behavior");
    EXPECT_EQ(seen.events()[0].payload,
              R"({"close_action_prompted":false,"minimize_on_close":false,"show_tray_icon":true})");
    std::size_t leftovers = 0;
    // Adds 1 for every name other than the store's own file.
    for (const auto& e : fs::directory_iterator(tmp.path)) leftovers += e.path().filename() != "behavior.json";
    EXPECT_EQ(leftovers, 0u) << "no temp file stays behind";
}

TEST(SyncStore, AFailedSaveIsReportedSendsNothingAndKeepsTheOldFile) {
    // The folder is swapped for a regular file while the save runs: no temp file can be made
    // below a file, not even by root (CI runs as root, where a read-only folder stops nothing).
    qm_test::TempDir tmp("qm-sync");
    qm_test::RecordingSink seen;
    auto store = SyncStore::in_folder("window-state", tmp / "store");
    store->attach(seen.sink());
    ASSERT_TRUE(store->save(SavedWindowState{1, 2, 800, 600, false}));
    const std::string before = read(store->path());
    fs::rename(tmp / "store", tmp / "aside");
    write(tmp / "store", "not a folder");
    auto r = store->save(SavedWindowState{9, 9, 1, 1, true});
    // The plain file has to go first, because a folder cannot be renamed over it. The real folder
    // is back before the checks, so the path leads to the old record again.
    fs::remove(tmp / "store");
    fs::rename(tmp / "aside", tmp / "store");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.starts_with("Write tmp failed: ")) << r.error().message;
    EXPECT_EQ(read(store->path()), before);
    EXPECT_EQ(seen.events().size(), 1u) << "only the successful save was announced";
}

TEST(SyncStore, ASaveThatCannotRenameIsReported) {
    qm_test::TempDir tmp("qm-sync");
    qm_test::RecordingSink seen;
    auto store = SyncStore::in_folder("behavior", tmp.path);
    store->attach(seen.sink());
    // The target becomes a folder with content, which a file cannot be renamed over. The temp file
    // can still be written, so this reaches the last step of a save, and its error has the same
    // prefix as a failed write.
    fs::create_directories(store->path() / "inside");  // a folder where the file should be
    auto r = store->save(CloseBehavior{});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.starts_with("Write tmp failed: ")) << r.error().message;
    EXPECT_TRUE(fs::is_directory(store->path() / "inside"));
    EXPECT_TRUE(seen.events().empty());
}

// A damaged file gives the same defaults as a missing one. They differ from the all-false record
// that a load returns for an object without keys. The last check shows that falling back does not
// overwrite the damaged file.
TEST(SyncStore, CloseBehaviourDefaultsWhenMissingOrDamaged) {
    qm_test::TempDir tmp("qm-sync");
    auto store = SyncStore::in_folder("behavior", tmp.path);
    EXPECT_EQ(qm::bridge::close_behavior_or_defaults(*store), (CloseBehavior{true, true, false}));
    write(store->path(), "{broken");
    EXPECT_EQ(qm::bridge::close_behavior_or_defaults(*store), (CloseBehavior{true, true, false}));
    EXPECT_EQ(read(store->path()), "{broken");
}
