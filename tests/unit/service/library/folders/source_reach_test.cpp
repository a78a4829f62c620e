// Source folders as Photo sources shows them: the two figures of a folder that holds another
// source folder, and whether each folder is there to be read (a drive unplugged, a folder moved
// away and back), told to the window when it changes.
#include <fstream>
#include <mutex>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/ui_events.hpp"
#include "db/source_rows.hpp"
#include "service/indexing/folder_prescan.hpp"
#include "service/library/folders/source_status.hpp"
#include "service/library/scope/photo_scope.hpp"
#include "unit/db/db_fixture.hpp"

namespace fs = std::filesystem;
using namespace qm::service;

namespace {

constexpr std::size_t kPhotoBytes = 51'200;

void reach_photo_at(const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << std::string(kPhotoBytes, '\0');
}

// The sources' change events sent while it lives.
class ReachEvents {
public:
    ReachEvents() {
        id_ = qm::ui_events::subscribe([this](const qm::ui_events::Event& e) {
            if (e.name != kSourcesChangedEvent) return;
            std::lock_guard l(lock_);
            sent_.push_back(e.data);
        });
    }
    ~ReachEvents() { qm::ui_events::unsubscribe(id_); }
    std::size_t count() {
        std::lock_guard l(lock_);
        return sent_.size();
    }
    std::string last() {
        std::lock_guard l(lock_);
        return sent_.empty() ? std::string() : sent_.back();
    }

private:
    std::uint64_t id_ = 0;
    std::mutex lock_;
    std::vector<std::string> sent_;
};

}  // namespace

// A parent folder of 4 photos holds a source folder of 2 of them (the user added both). The
// parent's row says what its walk found; the list's count of the parent, asked beside the child,
// is every photo below it too: both figures count a photo once for each source it lies in.
TEST_F(DbTest, ANestedSourceFoldersPhotosCountForItsParentToo) {
    const fs::path parent = dir.path / "Pictures", child = parent / "Trip";
    for (const auto& p : {parent / "a.jpg", parent / "b.jpg", child / "c.jpg", child / "deep" / "d.jpg"}) {
        reach_photo_at(p);
        add_photo(p.string());
    }
    add_photo((dir.path / "PicturesOld" / "e.jpg").string());
    refresh_source_status(db.get(), parent.string(), SourceState::done, std::nullopt, false);
    const auto row = qm::db::list_source_statuses(*db)->at(parent.string());
    EXPECT_EQ(std::make_pair(row.total, row.indexed), std::make_pair(std::uint64_t{4}, std::uint64_t{4}));

    const std::vector<std::string> both = {parent.string(), child.string()};
    const auto listed = get_dir_stats(db.get(), both);
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 2u);
    EXPECT_EQ(listed->at(0).count, row.total) << "the parent's indexed figure and its found figure agree";
    EXPECT_EQ(listed->at(1).count, 2u) << "the child counts its own photos";
    const std::vector<std::string> reversed = {child.string(), parent.string()};
    EXPECT_EQ(get_dir_stats(db.get(), reversed)->at(1).count, 4u) << "whatever the order of the list";
}

// Each folder's record says whether the folder is there now; an empty folder is there unless
// the library holds photos of it (a drive mounted outside the mount areas leaves one behind).
TEST_F(DbTest, EachSourceRecordSaysWhetherItsFolderIsThere) {
    const fs::path here = dir.path / "Here", gone = dir.path / "Gone", fresh = dir.path / "Fresh",
                   emptied = dir.path / "Emptied";
    reach_photo_at(here / "a.jpg");
    fs::create_directories(fresh);
    fs::create_directories(emptied);
    struct Case { fs::path folder; std::uint64_t indexed; bool reachable; const char* why; };
    const Case cases[] = {
        {here, 1, true, "a folder with its photos"},
        {gone, 3, false, "no folder at all"},
        {fresh, 0, true, "a new empty folder"},
        {emptied, 5, false, "empty while the library holds its photos"},
    };
    for (const auto& c : cases) record_source_status(db.get(), {c.folder.string(), "done", 1, c.indexed, 1, {}, {}});
    const auto listed = list_sources(db.get());
    ASSERT_TRUE(listed);
    for (const auto& c : cases) EXPECT_EQ(listed->sources.at(c.folder.string()).reachable, c.reachable) << c.why;
    const std::string form = qm::json::to_text(listed->sources.at(gone.string()));
    EXPECT_TRUE(form.ends_with(R"("error":null,"reachable":false})")) << "the last key of the record: " << form;
    EXPECT_TRUE(qm::parse_source_statuses(R"({"sources":{"/a":{"status":"done"}}})")->sources.at("/a").reachable)
        << "a stored form without the key reads as there";
}

// A folder moved away, then back: the window is told each time, and not while nothing changes.
TEST_F(DbTest, AFolderThatGoesOrComesBackIsToldToTheWindow) {
    const fs::path pics = dir.path / "Pics", away = dir.path / "Pics.away";
    reach_photo_at(pics / "a.jpg");
    add_photo((pics / "a.jpg").string());
    record_source_status(db.get(), {pics.string(), "done", 1, 1, 1, {}, {}});
    ReachEvents events;
    announce_reach_changes(db.get());
    EXPECT_EQ(events.count(), 0u) << "nothing changed since the records were sent";

    fs::rename(pics, away);
    announce_reach_changes(db.get());
    ASSERT_EQ(events.count(), 1u);
    EXPECT_NE(events.last().find(R"("reachable":false)"), std::string::npos) << events.last();
    announce_reach_changes(db.get());
    EXPECT_EQ(events.count(), 1u) << "still away: told once";

    fs::rename(away, pics);
    announce_reach_changes(db.get());
    ASSERT_EQ(events.count(), 2u);
    EXPECT_NE(events.last().find(R"("reachable":true)"), std::string::npos) << events.last();
    announce_reach_changes(nullptr);  // not open: nothing
    EXPECT_EQ(events.count(), 2u);
}
