/*
 * Checks the text of log lines and what a process leaves behind when it dies. Formatter and
 * payload tests run in this process. Tests that start logging or crash do so in the child of a
 * death test: the child's error stream is matched against a pattern, and in several of them the
 * parent then reads the log file. Start-up order matters, since logging comes first and the panic
 * hook then writes into the same file. The last test starts logging in its own process and needs a
 * prepared environment.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <spdlog/details/log_msg.h>

#include <boost/asio/post.hpp>
#include <thread>

#include "core/log/logger.hpp"
#include "core/runtime.hpp"
#include "core/log/panic_hook.hpp"

namespace fs = std::filesystem;
using qm::log::Level;

namespace {

// A folder both a death test's parent and its re-executed child agree on.
fs::path scratch_dir(const char* name) {
    // The name leaves out the process id, which would differ between parent and child. The user id
    // keeps accounts that share a temporary folder apart.
    const char* bin = std::getenv("QM_BINARY_DIR");
    const fs::path base = bin != nullptr ? fs::path(bin) / "test-scratch" : fs::temp_directory_path();
    return base / (std::string("logger_") + name + "_" + std::to_string(::getuid()));
}

// A threadsafe child runs the test body again from its beginning, so this call also clears the
// folder in the child, just before the statement under test. What the parent reads afterwards
// comes from that child alone.
fs::path fresh_dir(const char* name) {
    const fs::path dir = scratch_dir(name);
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

// Joins whatever files are there, so a test needs no date and still works when a run crosses
// midnight. The order of files is not fixed, which is why callers search for single lines.
std::string all_log_text(const fs::path& dir) {
    std::string out;
    for (const auto& e : fs::directory_iterator(dir)) {
        std::ifstream in(e.path(), std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        out += s.str();
    }
    return out;
}

// Colour is off so that patterns can match plain text. The parsed filter is dereferenced
// unchecked, so the filter argument must be valid.
qm::log::LogOptions options_in(const fs::path& dir, const char* filter = "warn,quillmere_lib=info") {
    qm::log::LogOptions o;
    o.folder = dir;
    o.filter = *qm::log::Filter::parse(filter);
    o.color = false;
    return o;
}

void throw_boom() { throw std::runtime_error("boom 7"); }

// As start-up does it: the log first, then the hooks that write their last words into it.
void start_logging_with_panic_hook(const qm::log::LogOptions& options) {
    (void)qm::log::init_logging(options);
    // Passes the function, not the number it returns, so the descriptor can be looked up when it
    // is needed.
    qm::log::install_panic_hook(options.backtrace, qm::log::log_file_fd);
}

// Accepts death by a signal or a non-zero exit code. A child that ends normally with 0 fails the
// test.
bool died(int status) { return WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) != 0); }

}  // namespace

TEST(LoggerDefaultFilter, PassesAppInfoAndDropsOthers) {
    // Either variable changes which filter is the default, and the table below would then be
    // wrong.
    if (std::getenv("QUILLMERE_LOG") != nullptr || std::getenv("QUILLMERE_DEBUG") != nullptr) {
        GTEST_SKIP() << "the environment chooses another filter";
    }
    struct Case { const char* target; Level level; bool passes; const char* why; };
    const Case cases[] = {
        {"quillmere_lib::db", Level::info, true, "own target at info"},
        {"quillmere_lib::db", Level::debug, false, "own target at debug"},
        {"quillmere_lib", Level::info, true, "the root itself"},
        {"quillmere_library", Level::info, false, "a prefix that is not a module boundary"},
        {"hyper", Level::info, false, "foreign target at info"},
        {"hyper", Level::warn, true, "foreign target at warn"},
    };
    // init_logging is not called in this test, so the answers come from the filter that applies
    // without any set-up.
    for (const auto& c : cases) EXPECT_EQ(qm::log::enabled(c.target, c.level), c.passes) << c.why;
}

TEST(LoggerLine, FullFormatWithUtcMicroseconds) {
    using namespace std::chrono;
    const auto when = sys_days(year(2025) / 3 / 1) + hours(8) + minutes(30) + seconds(12) + microseconds(123456);
    struct Case { spdlog::level::level_enum level; const char* text; };
    // Level names are padded on the left to five characters, so " INFO" and "ERROR" take the same
    // width and the targets line up.
    const Case cases[] = {{spdlog::level::info, " INFO"}, {spdlog::level::warn, " WARN"},
                          {spdlog::level::err, "ERROR"}, {spdlog::level::debug, "DEBUG"}};
    // One formatter serves all lines of the test, so anything it keeps between calls is put to the
    // test as well.
    auto f = qm::log::make_line_formatter();
    for (const auto& c : cases) {
        const spdlog::details::log_msg msg(when, {}, "quillmere_lib::core::x", c.level, "[X] hello");
        spdlog::memory_buf_t buf;
        f->format(msg, buf);
        EXPECT_EQ(std::string(buf.data(), buf.size()),
                  std::string("2025-03-01T08:30:12.123456Z ") + c.text + " quillmere_lib::core::x: [X] hello\n");
    }
    // The second's text is kept from one line to the next: each line still shows its own time.
    struct Time { sys_time<microseconds> when; const char* text; };
    // The first two times share a second and differ in microseconds; the last two cross into a new
    // year. Values of 7 and 10 microseconds show that the fraction is padded with zeros to six
    // digits.
    const Time times[] = {
        {sys_days(year(2025) / 3 / 1) + hours(8) + minutes(30) + seconds(12), "2025-03-01T08:30:12.000000Z"},
        {sys_days(year(2025) / 3 / 1) + hours(8) + minutes(30) + seconds(12) + microseconds(999'999), "2025-03-01T08:30:12.999999Z"},
        {sys_days(year(2025) / 12 / 31) + hours(23) + minutes(59) + seconds(59) + microseconds(7), "2025-12-31T23:59:59.000007Z"},
        {sys_days(year(2026) / 1 / 1) + microseconds(10), "2026-01-01T00:00:00.000010Z"},
    };
    for (const auto& t : times) {
        // The message takes the clock's own duration, which may be finer than microseconds, so the
        // time has to be converted first.
        const spdlog::details::log_msg msg(time_point_cast<system_clock::duration>(t.when), {}, "t", spdlog::level::info, "m");
        spdlog::memory_buf_t buf;
        f->format(msg, buf);
        EXPECT_EQ(std::string(buf.data(), buf.size()), std::string(t.text) + "  INFO t: m\n");
    }
}

// Text from outside (a file name, a request) reaches log messages: it never starts a line of its
// own nor sends an escape sequence to the terminal that shows the log.
TEST(LineFormatter, ControlCharactersInAMessageAreEscaped) {
    struct Case { std::string message; std::string written; const char* why; };
    // Two literals need care. The NUL row gives its length of 5, because otherwise the string
    // would end at the NUL. The C1 row is split before "2J", because the hex escape would
    // otherwise take in the 2 as another digit.
    const Case cases[] = {
        {"a\nb", "a\\nb", "a line feed"},
        {"a\r\nFAKE  INFO x: y", "a\\r\\nFAKE  INFO x: y", "a forged line"},
        {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m", "a terminal escape"},
        {std::string("nul\0x", 5), "nul\\x00x", "a NUL"},
        {"del\x7f", "del\\x7f", "DEL"},
        {"c1 \xc2\x9b" "2J", "c1 \\u009b2J", "a C1 control in UTF-8"},
        {"tab\tkept 杭州 é", "tab\tkept 杭州 é", "tabs and other text as they are"},
        // Longer messages are looked at sixteen bytes a step: what the steps find, and their seams.
        {std::string(15, 'a') + "\xc2\x9b" + "b", std::string(15, 'a') + "\\u009bb", "a C1 control across a step"},
        {std::string(16, 'a') + "\n" + std::string(31, 'b') + "\x1b",
         std::string(16, 'a') + "\\n" + std::string(31, 'b') + "\\x1b", "controls deep in, one in the tail"},
        {"[CompositeSearch] 候选集大小: 60, 策略: path-filter\t©",
         "[CompositeSearch] 候选集大小: 60, 策略: path-filter\t©", "a long line outside ASCII, a 0xc2 lead kept"},
    };
    auto f = qm::log::make_line_formatter();
    // In the row with 15 letters the lead byte 0xc2 is at index 15 and its second byte at 16, so
    // the pair lies across two steps. The © of the last row also begins with 0xc2 but is no
    // control character, so the lead byte alone must not decide.
    for (const auto& c : cases) {
        const spdlog::details::log_msg msg({}, "t", spdlog::level::info, c.message);
        spdlog::memory_buf_t buf;
        f->format(msg, buf);
        const std::string line(buf.data(), buf.size());
        // The message is given no time, so only the end of the line is compared.
        EXPECT_TRUE(line.ends_with(" t: " + c.written + "\n")) << c.why << ": " << line;
    }
}

TEST(LoggerInit, WritesTheDayFileAndTheErrorStreamThroughTheFilter) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The logs folder itself does not exist yet; init_logging has to create it.
    const fs::path dir = fresh_dir("init") / "logs";
    EXPECT_EXIT(
        {
            (void)qm::log::init_logging(options_in(dir));
            qm::log::info("quillmere_lib::test", "[Test] hello {}", 1);
            qm::log::debug("quillmere_lib::test", "[Test] hidden debug");
            qm::log::info("other", "[Test] foreign info");
            qm::log::warn("other", "[Test] foreign warn");
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "Logging system initialized log_dir=.*INFO quillmere_lib::test: \\[Test\\] hello 1");
    // The child has exited by now, so this shows what really reached the disk. The file must agree
    // with the error stream and obey the same filter.
    const std::string text = all_log_text(dir);
    EXPECT_NE(text.find(" INFO quillmere_lib::core::logger: Logging system initialized log_dir=" + dir.string()),
              std::string::npos) << text;
    EXPECT_NE(text.find(" INFO quillmere_lib::test: [Test] hello 1\n"), std::string::npos) << text;
    EXPECT_NE(text.find(" WARN other: [Test] foreign warn\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("hidden debug"), std::string::npos);
    EXPECT_EQ(text.find("foreign info"), std::string::npos);
    EXPECT_EQ(text.find('\x1b'), std::string::npos) << "no colour codes in the file";
    fs::remove_all(dir.parent_path());
}

TEST(LoggerInit, WithoutAUsableFolderItLogsToTheErrorStreamAlone) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const fs::path dir = fresh_dir("nofolder");
    // A regular file blocks the path, so no log folder can be made there.
    std::ofstream(dir / "logs") << "a file where the folder should be\n";
    // Exit code 3 would mean that a file descriptor was reported although no file could be opened.
    // The code is checked apart from the text, so either one can fail the test.
    EXPECT_EXIT(
        {
            (void)qm::log::init_logging(options_in(dir / "logs"));
            qm::log::warn("quillmere_lib::test", "[Test] still heard");
            std::exit(qm::log::log_file_fd() == -1 ? 0 : 3);
        },
        ::testing::ExitedWithCode(0),
        "\\[Logger\\] File logging unavailable \\(.+\\), using console only\n.*WARN quillmere_lib::test: \\[Test\\] still heard");
    fs::remove_all(dir);
}

TEST(PanicHook, BlockLayoutAndPayloadKinds) {
    EXPECT_EQ(qm::log::format_panic_block("boom", "a.cpp:7", "bt"), "[PANIC] boom at a.cpp:7\nbt\n");
    // Throws and catches for real, so the payload is read from a genuine exception_ptr. The
    // parameter is taken by value, which turns the literal into a const char*.
    auto payload_of = [](auto thrown) {
        try {
            throw thrown;
        } catch (...) {
            return qm::log::panic_payload(std::current_exception());
        }
    };
    EXPECT_EQ(payload_of(std::runtime_error("formatted 42")), "formatted 42");
    EXPECT_EQ(payload_of(std::string("a text")), "a text");
    EXPECT_EQ(payload_of("a literal"), "a literal");
    EXPECT_EQ(payload_of(42), "<non-string panic payload>");
    // A null pointer, meaning no exception at all, gets the same text as a type that cannot be
    // read.
    EXPECT_EQ(qm::log::panic_payload(nullptr), "<non-string panic payload>");
    EXPECT_NE(qm::log::capture_backtrace(false).find("disabled"), std::string::npos);
}

TEST(PanicHook, UncaughtExceptionReportsThenHandsOverToThePreviousHandler) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const fs::path dir = fresh_dir("terminate");
    // An exception leaving a noexcept function calls std::terminate. The hook writes its block
    // first and then calls the handler that was there before, whose "terminate called" line must
    // follow in that order before the abort.
    EXPECT_EXIT(
        {
            start_logging_with_panic_hook(options_in(dir));
            []() noexcept { throw_boom(); }();
        },
        ::testing::KilledBySignal(SIGABRT),
        "\\[PANIC\\] boom 7 at <unknown location>\nbacktrace disabled[^\n]*\n"
        "terminate called after throwing an instance of 'std::runtime_error'");
    const std::string text = all_log_text(dir);
    EXPECT_NE(text.find("ERROR panic: PANIC: boom 7 at <unknown location> location=<unknown location> payload=\"boom 7\""),
              std::string::npos) << text;
    // The abort raises SIGABRT, which the hook also watches. It must notice that the death has
    // been reported and stay silent.
    EXPECT_EQ(text.find("fatal signal"), std::string::npos) << "the abort that follows is not reported twice";
    fs::remove_all(dir);
}

TEST(PanicHook, PanicNamesTheCallersFileAndLine) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const fs::path dir = fresh_dir("panic");
    // The pattern asks for this file's name and any line number, so edits above do not break it.
    // The place must be that of the call, not one inside the logger.
    EXPECT_EXIT(
        {
            start_logging_with_panic_hook(options_in(dir));
            qm::log::panic("index out of range: 9");
        },
        ::testing::KilledBySignal(SIGABRT), "\\[PANIC\\] index out of range: 9 at [^\n]*logger_test\\.cpp:[0-9]+\n");
    fs::remove_all(dir);
}

TEST(PanicHook, FatalSignalsAreReportedAndStillKill) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const fs::path dir = fresh_dir("signals");
    for (const auto& [sig, name] : {std::pair{SIGABRT, "SIGABRT"}, {SIGSEGV, "SIGSEGV"}, {SIGBUS, "SIGBUS"},
                                    {SIGFPE, "SIGFPE"}, {SIGILL, "SIGILL"}}) {
        const int s = sig;
        // A signal sent by raise() has no faulting address, so the report names the sending
        // process instead. After reporting, the process must still die.
        EXPECT_EXIT(
            {
                start_logging_with_panic_hook(options_in(dir));
                ::raise(s);
            },
            died, std::string("\\[PANIC\\] fatal signal ") + name + " at raised by pid [0-9]+\nbacktrace disabled");
        // Each child clears the folder on its way here, so the text belongs to this signal and not
        // to the ones before it in the loop.
        const std::string text = all_log_text(dir);
        EXPECT_NE(text.find(std::string("ERROR panic: PANIC: fatal signal ") + name + " at raised by pid"),
                  std::string::npos) << text;
    }
    fs::remove_all(dir);
}

TEST(PanicHook, AFaultNamesItsAddressAndBacktracesComeWhenAskedFor) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const fs::path dir = fresh_dir("fault");
    // A page mapped with PROT_NONE has a real address but allows no access, so reading it faults
    // in a predictable way. The volatile read keeps the compiler from dropping it. With backtrace
    // on, a line with an address in brackets must follow the report.
    EXPECT_EXIT(
        {
            auto o = options_in(dir);
            o.backtrace = true;
            start_logging_with_panic_hook(o);
            void* page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            std::fprintf(stderr, "page=%p\n", page);
            (void)*static_cast<volatile int*>(page);
        },
        died, "\\[PANIC\\] fatal signal SIGSEGV at address 0x[0-9a-f]+\n[^\n]*\\[0x[0-9a-f]+\\]\n");
    fs::remove_all(dir);
}

namespace {
// Deep enough to overflow any stack; the volatile buffer keeps each frame real.
int recurse(int depth) {
    // Each call takes at least 1 KiB, so a stack of 8 MiB is used up within about 8192 calls, long
    // before depth could wrap round to -1.
    volatile char frame[1024];
    frame[0] = static_cast<char>(depth);
    if (depth == -1) return frame[0];  // never: the recursion ends in the overflow
    // The addition after the call means the frame is still needed, so the recursion cannot become
    // a loop that uses no stack.
    return recurse(depth + 1) + frame[0];
}
}  // namespace

TEST(PanicHook, AStackOverflowOnARuntimeThreadIsReported) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const fs::path dir = fresh_dir("overflow");
    // The exhausted stack has no room left for a handler, so the report shows that the signal is
    // handled on another one, even on a worker thread. The main thread sleeps to keep the runtime
    // alive until the crash. If none came, exit code 5 would satisfy died, but the pattern would
    // be missing and the test would still fail.
    EXPECT_EXIT(
        {
            start_logging_with_panic_hook(options_in(dir));
            auto rt = qm::core::Runtime::start({.worker_threads = 1, .blocking_threads = 1});
            boost::asio::post((*rt)->executor(), [] { std::exit(recurse(0)); });
            std::this_thread::sleep_for(std::chrono::minutes(2));
            std::exit(5);
        },
        died, "\\[PANIC\\] fatal signal SIGSEGV at address 0x[0-9a-f]+\n");
    fs::remove_all(dir);
}

// Run by its own CTest entry (tests.cmake) with XDG_DATA_HOME and QUILLMERE_LOG set.
TEST(LoggerEnv, InitFromTheEnvironmentUsesTheDataFolderAndTheOverride) {
    // Logging is started in this very process, not in a child, and would affect tests that run
    // after it. The skip also has to come before XDG_DATA_HOME is read, which may be unset
    // otherwise.
    if (std::getenv("QM_LOGGER_ENV_TEST") == nullptr) GTEST_SKIP() << "needs its own process and environment";
    const fs::path logs = fs::path(std::getenv("XDG_DATA_HOME")) / "quillmere" / "logs";
    // Clears what an earlier run left, since the log would be appended to and old lines could
    // satisfy the checks.
    fs::remove_all(logs);
    ASSERT_TRUE(qm::log::init_logging());
    qm::log::debug("quillmere_lib::test::deep", "[Test] debug passes the override");
    qm::log::info("quillmere_lib::db", "[Test] info outside the override");
    EXPECT_GE(qm::log::log_file_fd(), 0);
    // The logger is still open here, so the lines must have reached the file without waiting for
    // it to close.
    const std::string text = all_log_text(logs);
    EXPECT_NE(text.find("DEBUG quillmere_lib::test::deep: [Test] debug passes the override\n"), std::string::npos)
        << text;
    EXPECT_EQ(text.find("info outside the override"), std::string::npos) << "the override replaces the default";
    EXPECT_EQ(text.find("Logging system initialized"), std::string::npos)
        << "quillmere_lib::core::logger is below warn in this filter";
}
