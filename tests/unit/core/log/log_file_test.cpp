/*
 * Exercises a log writer that keeps one file for each UTC day. Time is always handed in, as a
 * clock function to open() and as a time point to append(), so crossing midnight takes no waiting.
 * Each test that touches the disk works in a folder of its own and compares file names, contents
 * or modes there. Between them they cover appending, changing day, pruning old files and a folder
 * that cannot be used.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <set>
#include <sstream>

#include "core/log/log_file.hpp"

namespace fs = std::filesystem;
using namespace std::chrono;
using qm::log::DailyLogFile;
using qm::log::log_file_name;

namespace {

// Builds the time point from sys_days, which counts in UTC, so the result does not depend on the
// time zone of the machine.
system_clock::time_point at(int y, unsigned m, unsigned d, int hh = 0, int mm = 0, int ss = 0) {
    return sys_days(year(y) / month(m) / day(d)) + hours(hh) + minutes(mm) + seconds(ss);
}

// The process id and the test name keep parallel runs apart. The folder is cleared first, in case
// an earlier process with the same id left one behind. Tests declare it before the log file, so
// the file is closed before the folder goes.
struct LogDir {
    fs::path path;
    LogDir() {
        path = fs::temp_directory_path() / ("qm_log_file_" + std::to_string(::getpid()) + "_" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(path);
        fs::create_directories(path);
    }
    ~LogDir() { fs::remove_all(path); }
};

// A missing file reads as an empty string, so comparing with the expected text also catches a file
// that was never made.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// A set, because directory iteration has no fixed order.
std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
}

// The temporary stream is closed at the end of the statement, so the text is on disk when this
// returns.
void touch(const fs::path& p) { std::ofstream(p) << "old\n"; }

}  // namespace

TEST(LogFile, NameIsTheUtcDate) {
    struct Case {
        system_clock::time_point when;
        const char* name;
    };
    // The last microsecond of 1 March still belongs to that day's file, and the first moment of 2
    // March to the next.
    const Case cases[] = {
        {system_clock::time_point{}, "quillmere.1970-01-01.log"},
        {at(2025, 3, 1, 8, 30, 12), "quillmere.2025-03-01.log"},
        {at(2025, 3, 1, 23, 59, 59) + microseconds(999999), "quillmere.2025-03-01.log"},
        {at(2025, 3, 2), "quillmere.2025-03-02.log"},
        {at(2024, 12, 31, 23), "quillmere.2024-12-31.log"},
    };
    for (const auto& c : cases) EXPECT_EQ(log_file_name(c.when), c.name);
}

TEST(LogFile, AppendsToTheDayFileAcrossReopenAndBeginsANewDayAtUtcMidnight) {
    LogDir dir;
    const auto day1 = at(2025, 3, 1, 23, 59);
    {
        // The inner scope ends the first writer. The second open must then add to the same file,
        // where truncating it would lose the first line.
        auto f = DailyLogFile::open(dir.path, [&] { return day1; });
        ASSERT_TRUE(f) << f.error().message;
        (*f)->append("first\n", day1);
    }
    auto f = DailyLogFile::open(dir.path, [&] { return day1; });
    ASSERT_TRUE(f);
    const int fd = (*f)->fd();
    (*f)->append("second\n", day1 + seconds(30));
    (*f)->append("third\n", at(2025, 3, 2, 0, 0, 1));
    // A line stamped earlier than the open day (clock stepped back) stays in the open file.
    (*f)->append("fourth\n", day1);
    // Whoever took the number before midnight, such as a crash handler, goes on writing to the
    // file of the current day.
    EXPECT_EQ((*f)->fd(), fd) << "the descriptor number survives the new day";
    EXPECT_EQ((*f)->current_path().filename(), "quillmere.2025-03-02.log");
    EXPECT_EQ(slurp(dir.path / "quillmere.2025-03-01.log"), "first\nsecond\n");
    EXPECT_EQ(slurp(dir.path / "quillmere.2025-03-02.log"), "third\nfourth\n");
}

// The lines name the user's photos: each day's file is the owner's alone, a new one and one an
// earlier version left readable by all alike.
TEST(LogFile, DayFilesAreReadableByTheOwnerOnly) {
    LogDir dir;
    const auto day1 = at(2025, 3, 1, 12);
    // The existing file gets its mode from an explicit chmod, since the mode at creation depends
    // on the umask. Opening must tighten 0644 to 0600.
    touch(dir.path / "quillmere.2025-03-01.log");
    ::chmod((dir.path / "quillmere.2025-03-01.log").c_str(), 0644);
    auto f = DailyLogFile::open(dir.path, [&] { return day1; });
    ASSERT_TRUE(f) << f.error().message;
    (*f)->append("next day\n", at(2025, 3, 2, 0, 1));
    for (const char* name : {"quillmere.2025-03-01.log", "quillmere.2025-03-02.log"}) {
        struct stat st {};
        ASSERT_EQ(::stat((dir.path / name).c_str(), &st), 0) << name;
        // The mask drops the file type bits and leaves the permissions.
        EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
    }
}

TEST(LogFile, BeginningADayKeepsTheNewestSevenAndLeavesOtherFilesAlone) {
    LogDir dir;
    // Nine old days plus the one being opened make ten. Seven are kept, so 1 to 3 February go,
    // while 4 to 9 February and 1 March stay.
    for (int d = 1; d <= 9; ++d) touch(dir.path / log_file_name(at(2025, 2, d)));
    // Near misses of the name pattern: no date, a month of one digit, another stem, an extra
    // suffix, and a name with nothing in common. Pruning must pass over them all, and they do not
    // count towards the seven.
    const char* unrelated[] = {"quillmere.log", "quillmere.2025-1-01.log", "other.2025-01-01.log",
                               "quillmere.2025-01-01.log.gz", "notes.txt"};
    for (const char* n : unrelated) touch(dir.path / n);

    auto f = DailyLogFile::open(dir.path, [] { return at(2025, 3, 1, 9); });
    ASSERT_TRUE(f);
    std::set<std::string> expected(std::begin(unrelated), std::end(unrelated));
    for (int d = 4; d <= 9; ++d) expected.insert(log_file_name(at(2025, 2, d)));
    expected.insert("quillmere.2025-03-01.log");
    EXPECT_EQ(names_in(dir.path), expected);

    // Seven present and a new day begins: still seven.
    (*f)->append("x\n", at(2025, 3, 2, 0, 5));
    expected.erase(log_file_name(at(2025, 2, 4)));
    expected.insert("quillmere.2025-03-02.log");
    EXPECT_EQ(names_in(dir.path), expected);
}

TEST(LogFile, TheCurrentFileSurvivesNewerDatedFiles) {
    LogDir dir;
    // Eight files dated later than the current day. Judged by date alone the file in use would be
    // the oldest and the first to be deleted; instead it stays, together with six of the eight.
    for (int d = 1; d <= 8; ++d) touch(dir.path / log_file_name(at(2030, 1, d)));
    auto f = DailyLogFile::open(dir.path, [] { return at(2025, 3, 1); });
    ASSERT_TRUE(f);
    (*f)->append("kept\n", at(2025, 3, 1, 1));
    EXPECT_EQ(slurp(dir.path / "quillmere.2025-03-01.log"), "kept\n");
    std::size_t dated = 0;
    for (const auto& n : names_in(dir.path)) dated += n.starts_with("quillmere.") ? 1 : 0;
    EXPECT_EQ(dated, 7u);
}

TEST(LogFile, AnUnusableFolderIsAnError) {
    LogDir dir;
    // A regular file stands where the folder should be, so no day file can be created under it.
    // The error must name the file that could not be opened.
    touch(dir.path / "not_a_dir");
    auto f = DailyLogFile::open(dir.path / "not_a_dir", [] { return at(2025, 3, 1); });
    ASSERT_FALSE(f);
    EXPECT_NE(f.error().message.find("quillmere.2025-03-01.log"), std::string::npos) << f.error().message;
}
