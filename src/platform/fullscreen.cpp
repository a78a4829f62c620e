/*
 * Asks an X server which window is active and reports its process, position and size along with
 * the screen's size. Opening a probe installs the process-wide error handlers once and registers
 * the new connection; each query then sends its requests in turn and looks for errors between
 * them. Handlers and probes share two sets of displays under one mutex: on_x_error marks a display
 * as failed, and take_error reads and clears that mark. A lost connection is recorded separately
 * in io_lost, which stays set, so later queries answer nothing.
 */
#include "platform/fullscreen.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <atomic>
#include <mutex>
#include <set>

namespace qm::platform {
namespace {

// XSetErrorHandler and XSetIOErrorHandler are process-wide: ours handle the probes'
// connections and pass everything else to the handlers that were there before (GDK's in the
// desktop app, which installs them first).
std::mutex g_errors_mutex;
std::set<Display*> g_probe_displays;
std::set<Display*> g_failed_displays;
XErrorHandler g_previous_handler = nullptr;
XIOErrorHandler g_previous_io_handler = nullptr;
std::once_flag g_handler_once;

int on_x_error(Display* display, XErrorEvent* event) {
    {
        // The lock's scope ends before the previous handler is called, so that handler does not
        // run with the mutex held.
        std::lock_guard lock(g_errors_mutex);
        if (g_probe_displays.count(display) != 0) {
            g_failed_displays.insert(display);
            return 0;
        }
    }
    return g_previous_handler != nullptr ? g_previous_handler(display, event) : 0;
}

bool is_probe_display(Display* display) {
    std::lock_guard lock(g_errors_mutex);
    return g_probe_displays.count(display) != 0;
}

// A broken connection: the default handler would end the process. For a probe's connection
// both handlers return, which leaves that display unusable but the process alive.
int on_io_error(Display* display) {
    if (is_probe_display(display)) return 0;
    return g_previous_io_handler != nullptr ? g_previous_io_handler(display) : 0;
}
// Xlib calls this after on_io_error has returned; its default exit handler would end the process
// at this point.
void on_io_exit(Display*, void* user_data) { static_cast<std::atomic<bool>*>(user_data)->store(true); }

bool take_error(Display* display) {
    std::lock_guard lock(g_errors_mutex);
    return g_failed_displays.erase(display) != 0;
}

std::optional<unsigned long> read_cardinal(Display* d, Window w, Atom property, Atom type) {
    Atom actual_type = None;
    int actual_format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    // Requests a single 32-bit unit from offset 0, which is enough for one window id or one pid.
    const int status = XGetWindowProperty(d, w, property, 0, 1, False, type, &actual_type, &actual_format, &items,
                                          &after, &data);
    std::optional<unsigned long> value;
    // Format-32 items arrive as longs whatever the word size.
    if (status == Success && data != nullptr && actual_type == type && actual_format == 32 && items >= 1) {
        value = static_cast<unsigned long>(*reinterpret_cast<long*>(data));
    }
    if (data != nullptr) XFree(data);
    return value;
}

}  // namespace

struct ForegroundWindowProbe::Impl {
    Display* display = nullptr;
    Atom active_window = None;
    Atom wm_pid = None;
    std::atomic<bool> io_lost{false};

    // The display is closed before it leaves the sets, because closing can still bring in errors
    // of earlier requests, and on_x_error must recognise them as a probe's.
    ~Impl() {
        if (display == nullptr) return;
        XCloseDisplay(display);  // also after a lost connection: it then only frees the display
        std::lock_guard lock(g_errors_mutex);
        g_probe_displays.erase(display);
        g_failed_displays.erase(display);
    }
};

ForegroundWindowProbe::ForegroundWindowProbe(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ForegroundWindowProbe::~ForegroundWindowProbe() = default;

std::unique_ptr<ForegroundWindowProbe> ForegroundWindowProbe::open(const char* display_name) {
    // Installing twice would save on_x_error as its own previous handler, and an error on another
    // connection would then recurse without end.
    std::call_once(g_handler_once, [] {
        std::lock_guard lock(g_errors_mutex);
        g_previous_handler = XSetErrorHandler(&on_x_error);
        g_previous_io_handler = XSetIOErrorHandler(&on_io_error);
    });
    Display* display = XOpenDisplay(display_name);
    if (display == nullptr) return nullptr;
    auto impl = std::make_unique<Impl>();
    impl->display = display;
    {
        std::lock_guard lock(g_errors_mutex);
        g_probe_displays.insert(display);
    }
    // Xlib keeps this pointer into Impl while the display is open. Moving the unique_ptr into the
    // probe leaves the Impl, and so the flag, at the same address.
    XSetIOErrorExitHandler(display, &on_io_exit, &impl->io_lost);
    impl->active_window = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
    impl->wm_pid = XInternAtom(display, "_NET_WM_PID", False);
    return std::unique_ptr<ForegroundWindowProbe>(new ForegroundWindowProbe(std::move(impl)));
}

std::optional<ForegroundWindow> ForegroundWindowProbe::query() {
    Display* d = impl_->display;
    if (impl_->io_lost.load()) return std::nullopt;
    // Drops a mark left by an earlier query, which would otherwise make this one fail.
    take_error(d);
    const Window root = DefaultRootWindow(d);
    const auto active = read_cardinal(d, root, impl_->active_window, XA_WINDOW);
    if (!active || *active == None || take_error(d)) return std::nullopt;
    const Window window = static_cast<Window>(*active);

    ForegroundWindow out;
    // A missing pid becomes 0 and does not stop the query. If the read failed because the window
    // vanished, the mark stays for the check after the attributes request.
    out.pid = static_cast<pid_t>(read_cardinal(d, window, impl_->wm_pid, XA_CARDINAL).value_or(0));
    XWindowAttributes attrs{};
    if (XGetWindowAttributes(d, window, &attrs) == 0 || take_error(d)) return std::nullopt;
    Window child = None;
    // Translates the window's own corner (0, 0) to the root. The x and y in attrs would be
    // relative to the parent, which is often a window manager's frame.
    if (XTranslateCoordinates(d, window, root, 0, 0, &out.x, &out.y, &child) == 0 || take_error(d)) {
        return std::nullopt;
    }
    out.width = attrs.width;
    out.height = attrs.height;
    Screen* screen = DefaultScreenOfDisplay(d);
    out.screen_width = WidthOfScreen(screen);
    out.screen_height = HeightOfScreen(screen);
    if (impl_->io_lost.load()) return std::nullopt;
    return out;
}

}  // namespace qm::platform
