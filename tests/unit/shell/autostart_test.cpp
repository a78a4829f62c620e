/*
 * Checks the desktop entry that starts the program at login, first by comparing its Exec line for
 * awkward paths and then by giving whole entries to the desktop-file-validate tool. The second
 * test writes real files and needs that tool installed.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "shell/autostart.hpp"

namespace fs = std::filesystem;

TEST(Autostart, ExecLineQuotesThePathAsDesktopEntriesRequire) {
    struct Case { std::string exe; std::string exec; const char* why; };
    // In the file a quote or dollar sign is preceded by two backslashes. Quoting in Exec asks for
    // one, and the general escaping of desktop entry strings doubles it. A percent sign is doubled
    // because a single one starts a field code.
    const Case cases[] = {
        {"/usr/bin/quillmere", "Exec=/usr/bin/quillmere --autostart", "plain path"},
        {"/opt/My Apps/quillmere", "Exec=\"/opt/My Apps/quillmere\" --autostart", "a space"},
        {"/opt/a\"b/quillmere", "Exec=\"/opt/a\\\\\"b/quillmere\" --autostart", "a double quote"},
        {"/opt/100%/quillmere", "Exec=\"/opt/100%%/quillmere\" --autostart", "a percent sign"},
        {"/opt/$HOME/q", "Exec=\"/opt/\\\\$HOME/q\" --autostart", "a dollar sign"},
    };
    for (const auto& c : cases) {
        const auto entry = qm::shell::autostart_entry(c.exe);
        // The added line feed makes sure that nothing follows --autostart on the line.
        EXPECT_NE(entry.find(c.exec + "\n"), std::string::npos) << c.why << "\n" << entry;
    }
}

TEST(Autostart, EntryPassesDesktopFileValidate) {
    // The process id keeps test runs at the same time out of each other's folder.
    const fs::path dir = fs::temp_directory_path() / ("qm_autostart_" + std::to_string(getpid()));
    fs::create_directories(dir);
    for (const char* exe : {"/usr/bin/quillmere", "/opt/My Apps/quill\"mere", "/opt/100%/$x/q"}) {
        const fs::path file = dir / "quillmere.desktop";
        std::ofstream(file) << qm::shell::autostart_entry(exe);
        const std::string cmd = "desktop-file-validate '" + file.string() + "' > '" + (dir / "out.txt").string() + "' 2>&1";
        // A missing tool also gives a non-zero status, so it fails the test instead of skipping
        // it.
        const int rc = std::system(cmd.c_str());
        std::ifstream out(dir / "out.txt");
        std::string text((std::istreambuf_iterator<char>(out)), {});
        EXPECT_EQ(rc, 0) << exe << ": " << text;
        EXPECT_EQ(text.find("error"), std::string::npos) << exe << ": " << text;
    }
    // Reached after failed checks too, since EXPECT does not leave the test.
    fs::remove_all(dir);
}
