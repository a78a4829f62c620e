// The places the file manager may open from the privacy settings: the data locations and a
// folder holding the automatic backups, each itself and nothing below or beside it. Runs in a
// process of its own with a data folder of its own (QM_DATA_LOCATIONS, see tests.cmake).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "service/library/scope/data_locations.hpp"
#include "common/temp_dir.hpp"
#include "platform/data_dirs.hpp"
#include "service/library/backup_files.hpp"

namespace fs = std::filesystem;

namespace {

void touch(const fs::path& p) { std::ofstream(p) << "{}"; }

TEST(DataLocations, OpensTheDataLocationsAndBackupFoldersOnly) {
    if (std::getenv("QM_DATA_LOCATIONS") == nullptr) GTEST_SKIP() << "needs a data folder of its own";
    const fs::path data = qm::platform::app_data_dir();
    touch(data / "photo_db.sqlite");
    touch(data / "config.json");
    qm_test::TempDir t("qm-data-loc");
    const fs::path backups = t / "backups";
    fs::create_directories(backups);
    const auto written = qm::service::write_backup_to_dir(backups, "{}");
    ASSERT_TRUE(written);
    fs::create_directories(t / "chosen");  // picked, but no backup written there yet
    fs::create_directories(t / "lookalike");
    touch(t / "lookalike" / "quillmere-backup-latest.json");
    touch(t / "lookalike" / "quillmere-backup-20260101-000000.txt");
    fs::create_directories(t / "dir-named-like-a-backup" / "quillmere-backup-20260101-000000.json");
    fs::create_directories(backups / "inner");
    fs::create_symlink(backups, t / "backup-link");

    struct Case { fs::path path; bool openable; const char* why; };
    const Case cases[] = {
        {data, true, "the data folder"},
        {data / "photo_db.sqlite", true, "the photo database"},
        {data / "config.json", false, "a file of the data folder that is no data location"},
        {data / "..", false, "the data folder's parent"},
        {backups, true, "a folder holding a backup the program wrote"},
        {t / "backup-link", true, "a link to that folder resolves to it"},
        {backups / "inner", false, "below the backup folder"},
        {backups / *written, false, "a backup file itself"},
        {t / "chosen", false, "a folder without backups"},
        {t / "lookalike", false, "names that only look like backups"},
        {t / "dir-named-like-a-backup", false, "a folder named like a backup is no backup"},
        {t.path, false, "the folder around the backup folder"},
        {"/etc", false, "outside everything"},
        {data.string() + std::string("\0/../../etc", 12), false, "a NUL after the data folder"},
    };
    for (const auto& c : cases) {
        auto r = qm::service::check_openable(c.path);
        EXPECT_EQ(r.has_value(), c.openable) << c.why << ": " << c.path;
        if (r && c.openable) EXPECT_EQ(*r, fs::canonical(c.path)) << c.why;
    }
}

}  // namespace
