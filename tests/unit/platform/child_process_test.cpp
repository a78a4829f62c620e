#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "platform/child_process.hpp"

namespace {

using namespace std::chrono_literals;
using qm::platform::ChildProcess;
using qm::platform::LineReader;
using qm::platform::SpawnOptions;
using qm::platform::StdStream;

SpawnOptions shell(std::string script) {
    SpawnOptions o;
    o.program = "/bin/sh";
    o.args = {"-c", std::move(script)};
    return o;
}

// Everything the child writes to its piped stdout, until end of output.
std::string read_all(ChildProcess& child) {
    LineReader reader(child.take_stdout());
    std::string all, line;
    while (true) {
        auto r = reader.read_line(line, std::chrono::steady_clock::now() + 60s);
        if (!r || *r != LineReader::Status::line) break;
        all += line;
    }
    return all;
}

TEST(ChildProcess, ReportsExitCodesAndSignalsAsCrashes) {
    auto exit3 = ChildProcess::spawn(shell("exit 3"));
    ASSERT_TRUE(exit3) << exit3.error().message;
    auto s = exit3->wait();
    EXPECT_FALSE(s.crashed());
    EXPECT_EQ(s.code, 3);

    auto segv = ChildProcess::spawn(shell("kill -SEGV $$"));
    ASSERT_TRUE(segv);
    s = segv->wait();
    EXPECT_TRUE(s.crashed());
    EXPECT_EQ(s.signal, SIGSEGV);

    SpawnOptions nowhere;
    nowhere.program = "/nonexistent/quillmere-worker";
    auto missing = ChildProcess::spawn(nowhere);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "No such file or directory");
}

TEST(ChildProcess, PassesArgumentsAndAnExplicitEnvironment) {
    auto o = shell("printf '%s|%s|%s\\n' \"$1\" \"$QM_CHILD_TEST\" \"${HOME:+home}\"");
    o.args.push_back("argv0");
    o.args.push_back("first arg with spaces");
    o.env = {{"QM_CHILD_TEST", "vä lue"}};
    o.out = StdStream::pipe;
    auto child = ChildProcess::spawn(o);
    ASSERT_TRUE(child) << child.error().message;
    std::string out = read_all(*child);
    std::string expected_home = std::getenv("HOME") ? "home" : "";
    EXPECT_EQ(out, "first arg with spaces|vä lue|" + expected_home + "\n");
    EXPECT_TRUE(child->wait().success());
}

TEST(ChildProcess, StartsWithDefaultSignals) {
    qm::platform::ignore_sigpipe();
    auto o = shell("grep SigIgn /proc/self/status");
    o.in = StdStream::null;
    o.out = StdStream::pipe;
    o.err = StdStream::null;
    auto child = ChildProcess::spawn(o);
    ASSERT_TRUE(child);
    std::string out = read_all(*child);
    auto at = out.find("SigIgn:");
    ASSERT_NE(at, std::string::npos) << out;
    unsigned long long ignored = std::stoull(out.substr(at + 7), nullptr, 16);
    EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << "our ignored SIGPIPE leaked: " << out;
    child->wait();
}

TEST(ChildProcess, PipesAreNotInheritedBySiblings) {
    // The sibling outlives the first child; if it had inherited the first child's stdout
    // write end, reading that pipe would not see end of output until the sibling ended.
    auto first = ChildProcess::spawn([] {
        auto o = shell("echo hi; exec sleep 30");
        o.out = StdStream::pipe;
        return o;
    }());
    ASSERT_TRUE(first);
    auto sibling = ChildProcess::spawn(shell("exec sleep 30"));
    ASSERT_TRUE(sibling);
    LineReader reader(first->take_stdout());
    std::string line;
    ASSERT_EQ(reader.read_line(line, std::chrono::steady_clock::now() + 60s).value(), LineReader::Status::line);
    EXPECT_EQ(line, "hi\n");
    EXPECT_TRUE(first->kill());
    EXPECT_TRUE(first->wait().crashed());
    EXPECT_EQ(reader.read_line(line, std::chrono::steady_clock::now() + 20s).value(), LineReader::Status::eof);
    EXPECT_TRUE(sibling->kill());
}

TEST(ChildProcess, ReapsAndNeverSignalsAReapedChild) {
    pid_t pid = -1;
    {
        auto child = ChildProcess::spawn(shell("exec sleep 30"));
        ASSERT_TRUE(child);
        pid = child->pid();
        EXPECT_TRUE(child->running());
        EXPECT_FALSE(child->wait_for(50ms).has_value());
    }  // the destructor kills and reaps
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, WNOHANG), -1) << "no zombie left";
    EXPECT_EQ(errno, ECHILD);

    auto quick = ChildProcess::spawn(shell("exit 0"));
    ASSERT_TRUE(quick);
    auto s = quick->wait_for(60s);
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->success());
    EXPECT_FALSE(quick->kill()) << "a reaped child is never signalled";
    EXPECT_FALSE(quick->running());
}

TEST(LineReader, SplitsLinesKeepsPartsAcrossTimeouts) {
    auto o = shell("printf 'one\\ntw'; sleep 1; printf 'o\\n\\nlast'");
    o.out = StdStream::pipe;
    auto child = ChildProcess::spawn(o);
    ASSERT_TRUE(child);
    LineReader reader(child->take_stdout(), 4);  // a buffer smaller than a line
    std::string line;
    auto far = [] { return std::chrono::steady_clock::now() + 60s; };
    ASSERT_EQ(reader.read_line(line, far()).value(), LineReader::Status::line);
    EXPECT_EQ(line, "one\n");
    auto r = reader.read_line(line, std::chrono::steady_clock::now() + 10ms);
    if (r.value() == LineReader::Status::timeout) {
        ASSERT_EQ(reader.read_line(line, far()).value(), LineReader::Status::line);
    }
    EXPECT_EQ(line, "two\n") << "the part read before a timeout is kept";
    ASSERT_EQ(reader.read_line(line).value(), LineReader::Status::line);
    EXPECT_EQ(line, "\n");
    ASSERT_EQ(reader.read_line(line).value(), LineReader::Status::line);
    EXPECT_EQ(line, "last") << "the unterminated rest";
    EXPECT_EQ(reader.read_line(line).value(), LineReader::Status::eof);
    child->wait();
}

TEST(LineReader, TimesOutOnASilentChild) {
    auto o = shell("exec sleep 30");
    o.out = StdStream::pipe;
    auto child = ChildProcess::spawn(o);
    ASSERT_TRUE(child);
    LineReader reader(child->take_stdout());
    std::string line;
    EXPECT_EQ(reader.read_line(line, std::chrono::steady_clock::now() + 100ms).value(), LineReader::Status::timeout);
}

TEST(WriteAll, TimesOutOnAChildThatStopsReadingAndFailsOnAClosedPipe) {
    auto o = shell("exec sleep 30");
    o.in = StdStream::pipe;
    auto child = ChildProcess::spawn(o);
    ASSERT_TRUE(child);
    auto in = child->take_stdin();
    ASSERT_TRUE(qm::platform::set_nonblocking(in.get()));
    std::string big(4 << 20, 'x');
    auto r = qm::platform::write_all(in.get(), big, std::chrono::steady_clock::now() + 200ms);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, qm::platform::WriteStatus::timeout);

    child->kill();
    child->wait();
    auto closed = qm::platform::write_all(in.get(), "x", std::chrono::steady_clock::now() + 10s);
    ASSERT_FALSE(closed) << "SIGPIPE is ignored, the write fails instead";
    EXPECT_EQ(closed.error().message, "Broken pipe");
}

TEST(CurrentExe, NamesThisBinary) {
    auto exe = qm::platform::current_exe_path();
    ASSERT_TRUE(exe);
    EXPECT_EQ(exe->filename(), "test_platform");
}

TEST(RelaunchProgram, ThePackageTheUserStartedOrTheFileNowAtThePath) {
    const auto running = qm::platform::current_exe_path();
    ASSERT_TRUE(running);
    const std::string here = running->string();
    struct Case {
        std::string running;
        const char* appimage;
        std::string program;
        const char* why;
    };
    const Case cases[] = {
        {here, nullptr, here, "an installed executable starts itself"},
        {here + " (deleted)", nullptr, here, "replaced since start (an upgrade): the new file at the same path"},
        {"/tmp/.mount_quillmAbC/usr/bin/quillmere", "/home/u/Apps/Quillmere.AppImage",
         "/home/u/Apps/Quillmere.AppImage", "an AppImage: its mount goes away with the process"},
        {"/tmp/.mount_quillmAbC/usr/bin/quillmere (deleted)", "/home/u/Apps/Quillmere.AppImage",
         "/home/u/Apps/Quillmere.AppImage", "an AppImage whose package an update replaced"},
        {here, "", here, "an empty APPIMAGE names no package"},
        {here, "Quillmere.AppImage", here, "a relative APPIMAGE is no package path"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(qm::platform::relaunch_program(c.running, c.appimage).string(), c.program) << c.why;
    }
}

}  // namespace
