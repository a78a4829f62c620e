/*
 * Tests the foreground window probe and the fullscreen rule against a real X server started for
 * each fixture test. The fixture launches Xvfb, learns its display number through a pipe and opens
 * its own connection, on which the test plays window manager: it creates windows and names one as
 * active in a root window property. The probe reads that property over a separate connection, so a
 * change has to reach the server before the probe asks. TearDown closes the test's connection
 * first, then ends the server and reaps it.
 */
#include <gtest/gtest.h>

// Xlib after gtest: its macros (Bool, None, Status) would break gtest's declarations.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "core/governor/fullscreen_watch.hpp"
#include "platform/fullscreen.hpp"

extern char** environ;

namespace {

using qm::platform::ForegroundWindowProbe;

TEST(FullscreenProbe, NoDisplayMeansNoProbe) {
    EXPECT_EQ(ForegroundWindowProbe::open(":98765"), nullptr);
}

// A private X server for the probe, with the test acting as the window manager. Xvfb picks a
// free display itself and writes its number to a pipe: the tests run in parallel, and two
// of them choosing "the first free number" by looking at lock files would pick the same one.
class XServer : public testing::Test {
protected:
    void SetUp() override {
        if (!std::filesystem::exists("/usr/bin/Xvfb")) GTEST_SKIP() << "Xvfb not installed";
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        std::string arg0 = "Xvfb", fd = std::to_string(fds[1]), screen = "1920x1080x24";
        char* argv[] = {arg0.data(), const_cast<char*>("-displayfd"), fd.data(), const_cast<char*>("-screen"),
                        const_cast<char*>("0"), screen.data(), const_cast<char*>("-nolisten"),
                        const_cast<char*>("tcp"), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        // On failure the pid is set back to 0, which TearDown takes as no child to signal or wait
        // for.
        if (posix_spawn(&pid_, "/usr/bin/Xvfb", &actions, nullptr, argv, environ) != 0) pid_ = 0;
        posix_spawn_file_actions_destroy(&actions);
        // The parent's copy of the write end has to go before the read loop. A pipe reports its
        // end only when the last writer has closed it, so a server that died early would otherwise
        // leave the loop blocked for good.
        close(fds[1]);
        ASSERT_NE(pid_, 0);
        std::string number;
        char c = 0;
        while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
        close(fds[0]);
        ASSERT_FALSE(number.empty()) << "Xvfb exited without naming its display";
        name_ = ":" + number;
        // Xvfb names its display only once it takes connections.
        display_ = XOpenDisplay(name_.c_str());
        ASSERT_NE(display_, nullptr) << "Xvfb did not come up on " << name_;
        root_ = DefaultRootWindow(display_);
    }
    void TearDown() override {
        close_display();
        if (pid_ != 0) {
            kill(pid_, SIGTERM);
            int status = 0;
            waitpid(pid_, &status, 0);
        }
    }
    void close_display() {
        if (display_ != nullptr) XCloseDisplay(display_);
        display_ = nullptr;
    }

    // Xlib takes property data of format 32 as an array of long, even where a long has 64 bits,
    // hence the type of pid. A pid of 0 leaves the property out. The window is created but never
    // mapped.
    Window window(int w, int h, long pid) {
        Window win = XCreateSimpleWindow(display_, root_, 0, 0, w, h, 0, 0, 0);
        if (pid != 0) {
            XChangeProperty(display_, win, XInternAtom(display_, "_NET_WM_PID", False), XA_CARDINAL, 32,
                            PropModeReplace, reinterpret_cast<unsigned char*>(&pid), 1);
        }
        return win;
    }
    void activate(Window win) {
        long id = static_cast<long>(win);
        XChangeProperty(display_, root_, XInternAtom(display_, "_NET_ACTIVE_WINDOW", False), XA_WINDOW, 32,
                        PropModeReplace, reinterpret_cast<unsigned char*>(&id), 1);
        // XSync waits until the server has handled the requests, so a query on the probe's own
        // connection sees the new property straight away.
        XSync(display_, False);
    }

    pid_t pid_ = 0;
    std::string name_;
    Display* display_ = nullptr;
    Window root_ = 0;
};

TEST_F(XServer, ReadsTheActiveWindowAndSurvivesVanishedWindows) {
    auto probe = ForegroundWindowProbe::open(name_.c_str());
    ASSERT_NE(probe, nullptr);
    EXPECT_FALSE(probe->query()) << "no window manager property yet";

    const Window big = window(1901, 1070, 4242);
    activate(big);
    auto fg = probe->query();
    ASSERT_TRUE(fg);
    EXPECT_EQ(fg->pid, 4242);
    EXPECT_EQ(fg->width, 1901);
    EXPECT_EQ(fg->height, 1070);
    EXPECT_EQ(fg->screen_width, 1920);
    EXPECT_EQ(fg->screen_height, 1080);
    // The width limit is 99 % of the screen: 1920 × 0.99 = 1900.8, which 1901 just passes. The
    // height of 1070 likewise lies above 1080 × 0.99 = 1069.2.
    EXPECT_TRUE(qm::core::is_fullscreen(fg, getpid()));

    activate(window(1900, 1070, 4242));
    EXPECT_FALSE(qm::core::is_fullscreen(probe->query(), getpid())) << "1900 < 1900.8";
    activate(window(1920, 1080, 0));
    fg = probe->query();
    ASSERT_TRUE(fg);
    EXPECT_EQ(fg->pid, 0) << "no _NET_WM_PID";
    // This window covers the whole screen, so it is the unknown pid that makes the answer false.
    EXPECT_FALSE(qm::core::is_fullscreen(fg, getpid()));

    const Window gone = window(1920, 1080, 4242);
    activate(gone);
    // The root property still names the window after this, so the probe follows an id that the
    // server no longer knows.
    XDestroyWindow(display_, gone);
    XSync(display_, False);
    EXPECT_FALSE(probe->query()) << "a vanished window is an X error, answered as nothing";
    activate(big);
    EXPECT_TRUE(probe->query()) << "the probe goes on working after the error";
}

// Xlib's default answer to a lost connection is to exit the process, so merely getting past the
// queries is part of the test.
TEST_F(XServer, LostServerEndsQueriesNotTheProcess) {
    auto probe = ForegroundWindowProbe::open(name_.c_str());
    ASSERT_NE(probe, nullptr);
    activate(window(1920, 1080, 4242));
    ASSERT_TRUE(probe->query());
    close_display();  // the test's own connection would take the default exit path
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    // The child is already reaped, and its number may be given to another process. With 0 here
    // TearDown leaves it alone.
    pid_ = 0;
    EXPECT_FALSE(probe->query());
    EXPECT_FALSE(probe->query());
}

}  // namespace
