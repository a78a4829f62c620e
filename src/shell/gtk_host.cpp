/*
 * Owns the main window, its web view and the tray icon, and lets other threads drive them. GTK
 * belongs to one thread, so the methods that touch widgets wrap their work in a lambda and pass it
 * to State::on_gtk, which brings the result back. The order is create, build_tray if a tray is
 * wanted, then run, on the thread that called create; run blocks until request_exit ends the main
 * loop. In the other direction, signal handlers note the window state in State, mark the shared
 * geometry flag and invoke the callbacks.
 */
#include "shell/gtk_host.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <future>
#include <thread>

#include "app/app_flags.hpp"
#include "core/log/logger.hpp"
#include "core/shared_state.hpp"

namespace qm::shell {
namespace {

constexpr std::string_view kLog = "quillmere_lib::shell::gtk_host";
using nlohmann::json;

}  // namespace

// Lives on the heap behind s_, so its address stays fixed; signal handlers and queued jobs hold
// raw pointers to it, and it has to outlive them.
struct GtkHost::State {
    // Set once in create and then just compared, which is why on_gtk may read it from any thread
    // without a lock.
    std::thread::id gtk_thread;
    GtkWidget* window = nullptr;
    GtkWidget* webview = nullptr;
    AppIndicator* indicator = nullptr;
    // The greyed tray menu line showing the current status; null until build_tray has run.
    GtkWidget* status_item = nullptr;
    Callbacks callbacks;
    int exit_code = 0;
    // Tells the delete-event handler to stop intercepting; written by request_exit's job.
    bool quitting = false;
    // Copies of the last window-state-event, because GTK reports minimized and maximized as
    // changes.
    bool maximized = false;
    bool minimized = false;

    // Runs `fn` on the GTK thread and waits for it.
    template <class F>
    auto on_gtk(F fn) -> decltype(fn()) {
        using R = decltype(fn());
        // Needed for more than speed: the GTK thread waiting for its own main loop to run a job
        // would hang forever. It also lets handlers on that thread call the public methods.
        if (std::this_thread::get_id() == gtk_thread) return fn();
        struct Job {
            F fn;
            std::promise<R> done;
        };
        // The job deletes itself after running, so it cannot sit on this stack frame. The future
        // is taken before the job is queued, since afterwards it may already be gone.
        auto* job = new Job{std::move(fn), {}};
        auto future = job->done.get_future();
        // A null context means the default one, which gtk_main runs; while that loop is running
        // the job is carried out on its thread.
        g_main_context_invoke(
            nullptr,
            [](gpointer p) -> gboolean {
                auto* j = static_cast<Job*>(p);
                // A promise of void takes no value, so the two cases need separate calls.
                if constexpr (std::is_void_v<R>) {
                    j->fn();
                    j->done.set_value();
                } else {
                    j->done.set_value(j->fn());
                }
                // Deleting the promise right after setting it is fine: the future shares ownership
                // of the result.
                delete j;
                return G_SOURCE_REMOVE;
            },
            job);
        // Blocks until the job is done, which is what allows callers to capture their arguments by
        // reference. A caller must not hold a lock the GTK thread may be waiting for.
        return future.get();
    }

    // Device pixels per logical pixel. GTK 3 reports whole numbers here, so a value such as 1.5
    // does not occur.
    double scale() const { return window ? gtk_widget_get_scale_factor(window) : 1.0; }

    // Compares the type name as text, which needs no header of the Wayland backend.
    bool wayland() const {
        GdkDisplay* d = gdk_display_get_default();
        return d != nullptr && g_strcmp0(G_OBJECT_TYPE_NAME(d), "GdkWaylandDisplay") == 0;
    }
};

// Call on the thread that will later call run, as that thread is recorded as the GTK thread. Gives
// null when GTK cannot start, for example without a display.
std::unique_ptr<GtkHost> GtkHost::create(const std::string& url, Callbacks callbacks) {
    if (!gtk_init_check(nullptr, nullptr)) return nullptr;
    auto host = std::unique_ptr<GtkHost>(new GtkHost());
    // Filled before any signal is connected, because the handlers receive this pointer.
    host->s_ = std::make_unique<State>();
    State* s = host->s_.get();
    s->gtk_thread = std::this_thread::get_id();
    s->callbacks = std::move(callbacks);

    s->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(s->window), "Quillmere");
    gtk_window_set_decorated(GTK_WINDOW(s->window), FALSE);  // the page draws its own title bar
    gtk_window_set_default_size(GTK_WINDOW(s->window), 1200, 800);
    // Just the two minimum fields are set, and GDK_HINT_MIN_SIZE tells GTK to ignore the others.
    GdkGeometry hints{};
    hints.min_width = 900;
    hints.min_height = 600;
    gtk_window_set_geometry_hints(GTK_WINDOW(s->window), nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_window_set_position(GTK_WINDOW(s->window), GTK_WIN_POS_CENTER);

    s->webview = webkit_web_view_new();
    gtk_container_add(GTK_CONTAINER(s->window), s->webview);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(s->webview), url.c_str());

    // Closing is handed to the callback, which decides whether to hide, ask or quit. Returning
    // TRUE stops GTK's default handling, which would destroy the window and leave s->window
    // dangling.
    g_signal_connect(s->window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer p) -> gboolean {
                         auto* st = static_cast<State*>(p);
                         if (st->quitting) return FALSE;
                         if (st->callbacks.on_close_requested) st->callbacks.on_close_requested();
                         return TRUE;  // the window is never destroyed by the request
                     }),
                     s);
    g_signal_connect(s->window, "configure-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean {
                         // Moves and resizes arrive in bursts, so the handler just raises a flag
                         // and does no work on the geometry itself.
                         app::window_geometry_dirty().store(true);
                         // FALSE lets GTK go on with its own handling of the event.
                         return FALSE;
                     }),
                     nullptr);
    g_signal_connect(s->window, "window-state-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEventWindowState* e, gpointer p) -> gboolean {
                         auto* st = static_cast<State*>(p);
                         // new_window_state holds the complete state, so both flags are refreshed
                         // even if one of them changed.
                         st->maximized = (e->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
                         st->minimized = (e->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
                         app::window_geometry_dirty().store(true);
                         return FALSE;
                     }),
                     s);
    auto focus = +[](GtkWidget*, GdkEvent*, gpointer) -> gboolean {
        // Raising a lowered priority back needs privileges on Linux, so focus only stamps activity.
        *core::last_user_activity()->lock() = std::chrono::steady_clock::now();
        return FALSE;
    };
    // Gaining and losing focus both count as user activity.
    g_signal_connect(s->window, "focus-in-event", G_CALLBACK(focus), nullptr);
    g_signal_connect(s->window, "focus-out-event", G_CALLBACK(focus), nullptr);
    // Shows the web view inside a window that is still hidden; the window appears with
    // show_main_window, which leaves time to restore its size and position first.
    gtk_widget_show(s->webview);
    return host;
}

GtkHost::~GtkHost() = default;

// Reads the pointer without on_gtk: create sets it and nothing here changes it afterwards.
bool GtkHost::has_main_window() { return s_->window != nullptr; }

void GtkHost::show_main_window() {
    s_->on_gtk([s = s_.get()] {
        // The steps cover different states: deiconify undoes minimizing, show undoes
        // hide_main_window, and present raises the window and asks for focus.
        gtk_window_deiconify(GTK_WINDOW(s->window));
        gtk_widget_show(s->window);
        gtk_window_present(GTK_WINDOW(s->window));
    });
}

void GtkHost::hide_main_window() {
    s_->on_gtk([s = s_.get()] { gtk_widget_hide(s->window); });
}

// Sizes and positions come back in device pixels: 1200 logical pixels at scale 2 are reported as
// 2400. While the window is maximized, width and height are those GTK currently gives.
std::optional<app::WindowGeometry> GtkHost::main_window_geometry() {
    return s_->on_gtk([s = s_.get()]() -> std::optional<app::WindowGeometry> {
        app::WindowGeometry g;
        g.scale = s->scale();
        int w = 0, h = 0, x = 0, y = 0;
        gtk_window_get_size(GTK_WINDOW(s->window), &w, &h);
        gtk_window_get_position(GTK_WINDOW(s->window), &x, &y);
        g.width = static_cast<int>(w * g.scale);
        g.height = static_cast<int>(h * g.scale);
        g.x = static_cast<int>(x * g.scale);
        g.y = static_cast<int>(y * g.scale);
        g.maximized = s->maximized;
        g.minimized = s->minimized;
        // Wayland does not tell clients where their windows are, so x and y mean nothing there and
        // must not be stored as a position.
        g.position_known = !s->wayland();
        return g;
    });
}

// Tries the monitor the window is on, then the primary one, then the first. Each step can come up
// empty: a window not realized yet has no GdkWindow, and a display need not name a primary
// monitor.
std::optional<app::WorkArea> GtkHost::work_area() {
    return s_->on_gtk([s = s_.get()]() -> std::optional<app::WorkArea> {
        GdkDisplay* d = gdk_display_get_default();
        if (d == nullptr) return std::nullopt;
        GdkMonitor* m = nullptr;
        if (GdkWindow* gw = gtk_widget_get_window(s->window)) m = gdk_display_get_monitor_at_window(d, gw);
        if (m == nullptr) m = gdk_display_get_primary_monitor(d);
        if (m == nullptr && gdk_display_get_n_monitors(d) > 0) m = gdk_display_get_monitor(d, 0);
        if (m == nullptr) return std::nullopt;
        GdkRectangle r;
        // The work area leaves out desktop panels, unlike the full geometry that monitors()
        // returns.
        gdk_monitor_get_workarea(m, &r);
        // Uses the monitor's own factor, not the window's, as the two can differ with mixed
        // screens.
        const int f = gdk_monitor_get_scale_factor(m);
        return app::WorkArea{r.x * f, r.y * f, r.width * f, r.height * f};
    });
}

std::vector<app::WorkArea> GtkHost::monitors() {
    return s_->on_gtk([] {
        std::vector<app::WorkArea> out;
        GdkDisplay* d = gdk_display_get_default();
        // With no display the loop does not start and the list is empty.
        for (int i = 0; d != nullptr && i < gdk_display_get_n_monitors(d); ++i) {
            GdkMonitor* m = gdk_display_get_monitor(d, i);
            GdkRectangle r;
            gdk_monitor_get_geometry(m, &r);
            const int f = gdk_monitor_get_scale_factor(m);
            out.push_back({r.x * f, r.y * f, r.width * f, r.height * f});
        }
        return out;
    });
}

void GtkHost::apply_window_size(int w, int h, bool centre) {
    s_->on_gtk([s = s_.get(), w, h, centre] {
        // w and h go to GTK unscaled, so they count in logical pixels.
        gtk_window_resize(GTK_WINDOW(s->window), w, h);
        if (centre) gtk_window_set_position(GTK_WINDOW(s->window), GTK_WIN_POS_CENTER);
    });
}

// Takes device pixels and undoes the scaling of main_window_geometry: x 300 at scale 2 moves the
// window to 150.
void GtkHost::apply_window_position(int x, int y) {
    s_->on_gtk([s = s_.get(), x, y] {
        const double f = s->scale();
        gtk_window_move(GTK_WINDOW(s->window), static_cast<int>(x / f), static_cast<int>(y / f));
    });
}

void GtkHost::maximize_main_window() {
    s_->on_gtk([s = s_.get()] { gtk_window_maximize(GTK_WINDOW(s->window)); });
}

// Builds the menu and then the indicator that shows it. Works before run when called on the GTK
// thread, since on_gtk then needs no main loop.
Result<void> GtkHost::build_tray(bool visible) {
    return s_->on_gtk([s = s_.get(), this, visible]() -> Result<void> {
        GtkWidget* menu = gtk_menu_new();
        GtkWidget* show = gtk_menu_item_new_with_label("显示窗口");
        s->status_item = gtk_menu_item_new_with_label("空闲");
        GtkWidget* quit = gtk_menu_item_new_with_label("退出");
        if (menu == nullptr || show == nullptr || s->status_item == nullptr || quit == nullptr)
            return fail("[Tray] building the menu failed");
        // Insensitive: the item serves as a status line and cannot be clicked.
        gtk_widget_set_sensitive(s->status_item, FALSE);
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), show);
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), s->status_item);
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), quit);
        // This handler gets the host itself and not State, because it calls a public method; it
        // already runs on the GTK thread, so on_gtk goes straight through.
        g_signal_connect(show, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer p) {
                             static_cast<GtkHost*>(p)->show_main_window();
                         }),
                         this);
        g_signal_connect(quit, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer p) {
                             auto* st = static_cast<State*>(p);
                             if (st->callbacks.on_quit) st->callbacks.on_quit();
                         }),
                         s);
        // Menu items start hidden, so they have to be shown before the indicator takes the menu.
        gtk_widget_show_all(menu);
        s->indicator = app_indicator_new("main-tray", "image-x-generic", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
        if (s->indicator == nullptr) return fail("[Tray] building the tray icon failed");
        app_indicator_set_title(s->indicator, "Quillmere");
        app_indicator_set_menu(s->indicator, GTK_MENU(menu));
        // A secondary click on the icon, usually the middle button, acts like choosing the show
        // item.
        app_indicator_set_secondary_activate_target(s->indicator, show);
        // Passive keeps the indicator but hides it, so set_tray_visible can bring it back without
        // building it again.
        app_indicator_set_status(s->indicator, visible ? APP_INDICATOR_STATUS_ACTIVE : APP_INDICATOR_STATUS_PASSIVE);
        return {};
    });
}

void GtkHost::set_tray_visible(bool visible) {
    s_->on_gtk([s = s_.get(), visible] {
        // Without a tray, or before build_tray, this does nothing; set_tray_status guards its item
        // the same way.
        if (s->indicator != nullptr)
            app_indicator_set_status(s->indicator,
                                     visible ? APP_INDICATOR_STATUS_ACTIVE : APP_INDICATOR_STATUS_PASSIVE);
    });
}

void GtkHost::set_tray_status(const std::string& text) {
    s_->on_gtk([s = s_.get(), text] {
        if (s->status_item != nullptr) gtk_menu_item_set_label(GTK_MENU_ITEM(s->status_item), text.c_str());
    });
}

void GtkHost::request_exit(int code) {
    // Asynchronous on purpose: the caller may be the GTK thread itself or a waiting worker.
    auto* data = new std::pair<State*, int>(s_.get(), code);
    g_main_context_invoke(
        nullptr,
        [](gpointer p) -> gboolean {
            auto* d = static_cast<std::pair<State*, int>*>(p);
            // The code and the flag are stored before the loop is told to stop: run reads
            // exit_code as soon as gtk_main returns, and quitting lets a late delete-event
            // through.
            d->first->exit_code = d->second;
            d->first->quitting = true;
            gtk_main_quit();
            delete d;
            return G_SOURCE_REMOVE;
        },
        data);
}

// Blocks for the life of the window and has to be called on the thread that called create. The
// result is the code given to request_exit.
int GtkHost::run() {
    gtk_main();
    return s_->exit_code;
}

// Window commands sent by the page. Unknown names give an empty optional, so the caller can tell
// them from a command that ran; commands without a value answer JSON null.
std::optional<Result<json>> GtkHost::window_command(const std::string& command, const json&) {
    State* s = s_.get();
    if (command == "close") {
        // Kept apart because its lambda returns nothing. It calls the same callback as the window
        // manager's close request, so both ways of closing behave alike.
        s->on_gtk([s] {
            if (s->callbacks.on_close_requested) s->callbacks.on_close_requested();
        });
        return json(nullptr);
    }
    return s->on_gtk([s, &command]() -> std::optional<Result<json>> {
        GtkWindow* w = GTK_WINDOW(s->window);
        if (command == "minimize") {
            gtk_window_iconify(w);
            return json(nullptr);
        }
        if (command == "toggle_maximize" || command == "internal_toggle_maximize") {
            // Decides by the copy from the last window-state-event, so the direction follows what
            // the window manager last reported.
            if (s->maximized) gtk_window_unmaximize(w);
            else gtk_window_maximize(w);
            return json(nullptr);
        }
        if (command == "start_dragging") {
            GdkDisplay* d = gdk_display_get_default();
            GdkSeat* seat = d ? gdk_display_get_default_seat(d) : nullptr;
            GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
            int x = 0, y = 0;
            // The drag needs the pointer in screen coordinates. The request comes from the page
            // and carries no GDK event, so the position is asked from the device and
            // GDK_CURRENT_TIME stands for the missing event time.
            if (pointer != nullptr) gdk_device_get_position(pointer, nullptr, &x, &y);
            gtk_window_begin_move_drag(w, GDK_BUTTON_PRIMARY, x, y, GDK_CURRENT_TIME);
            return json(nullptr);
        }
        if (command == "is_maximized") return json(s->maximized);
        if (command == "is_minimized") return json(s->minimized);
        if (command == "is_visible") return json(static_cast<bool>(gtk_widget_get_visible(s->window)));
        if (command == "is_focused") return json(static_cast<bool>(gtk_window_is_active(w)));
        // Constant, because create switched the decorations off and nothing here switches them on.
        if (command == "is_decorated") return json(false);
        if (command == "is_fullscreen") return json(false);
        if (command == "scale_factor") return json(s->scale());
        if (command == "title") return json("Quillmere");
        // One answer serves both names: without decorations there is no frame between the inner
        // and outer size. The same holds for the positions below.
        if (command == "inner_size" || command == "outer_size") {
            int width = 0, height = 0;
            gtk_window_get_size(w, &width, &height);
            return json{{"width", width * s->scale()}, {"height", height * s->scale()}};
        }
        if (command == "outer_position" || command == "inner_position") {
            int x = 0, y = 0;
            gtk_window_get_position(w, &x, &y);
            return json{{"x", x * s->scale()}, {"y", y * s->scale()}};
        }
        return std::nullopt;
    });
}

// Shows a native dialog and waits for the user. The dialog runs a nested main loop, so the window
// keeps working, while a calling worker thread stays blocked until the answer. Kinds other than
// "message" and "save" open a file.
Result<json> GtkHost::run_dialog(const std::string& kind, const json& args) {
    State* s = s_.get();
    return s->on_gtk([s, &kind, &args]() -> Result<json> {
        const std::string title = args.value("title", std::string());
        if (kind == "message") {
            // The message goes through "%s" so that a percent sign in it is not taken as a format.
            GtkWidget* dlg = gtk_message_dialog_new(GTK_WINDOW(s->window), GTK_DIALOG_MODAL, GTK_MESSAGE_INFO,
                                                    GTK_BUTTONS_OK, "%s", args.value("message", std::string()).c_str());
            if (!title.empty()) gtk_window_set_title(GTK_WINDOW(dlg), title.c_str());
            gtk_dialog_run(GTK_DIALOG(dlg));
            gtk_widget_destroy(dlg);
            return json(nullptr);
        }
        const bool save = kind == "save";
        const bool directory = args.value("directory", false);
        const bool multiple = args.value("multiple", false);
        // save wins over directory when both are given.
        GtkFileChooserAction action = save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                      : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                  : GTK_FILE_CHOOSER_ACTION_OPEN;
        GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
            title.empty() ? nullptr : title.c_str(), GTK_WINDOW(s->window), action, nullptr, nullptr);
        GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
        // Several files can be picked just for opening; a save has one target.
        gtk_file_chooser_set_select_multiple(fc, multiple && !save);
        if (save) gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
        if (args.contains("defaultPath") && args["defaultPath"].is_string()) {
            const std::string p = args["defaultPath"].get<std::string>();
            // For saving, the file name alone is suggested: "/home/u/a.zip" proposes "a.zip". For
            // opening, the whole path is taken as the starting folder.
            if (save) gtk_file_chooser_set_current_name(fc, std::filesystem::path(p).filename().c_str());
            else gtk_file_chooser_set_current_folder(fc, p.c_str());
        }
        if (args.contains("filters") && args["filters"].is_array()) {
            // Extensions come without a dot, so "png" becomes the pattern "*.png".
            for (const auto& f : args["filters"]) {
                GtkFileFilter* filter = gtk_file_filter_new();
                gtk_file_filter_set_name(filter, f.value("name", std::string("*")).c_str());
                if (f.contains("extensions") && f["extensions"].is_array())
                    for (const auto& e : f["extensions"])
                        if (e.is_string()) gtk_file_filter_add_pattern(filter, ("*." + e.get<std::string>()).c_str());
                // The chooser takes over the new filter's floating reference, so it is not
                // released here.
                gtk_file_chooser_add_filter(fc, filter);
            }
        }
        // Stays null when the user cancels, which tells the page that nothing was chosen.
        json answer = nullptr;
        if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser)) == GTK_RESPONSE_ACCEPT) {
            GSList* files = gtk_file_chooser_get_filenames(fc);
            json list = json::array();
            for (GSList* i = files; i != nullptr; i = i->next) {
                // The JSON string is a copy, so the name can be freed right after; the list nodes
                // are freed separately below.
                list.push_back(static_cast<char*>(i->data));
                g_free(i->data);
            }
            g_slist_free(files);
            // The shape follows the request: an array for multiple, even with one file picked, and
            // a single string otherwise.
            if (multiple && !save) answer = list;
            else if (!list.empty()) answer = list[0];
        }
        // A native chooser is a plain object and not a widget, so it is released with unref and
        // not gtk_widget_destroy.
        g_object_unref(chooser);
        return answer;
    });
}

}  // namespace qm::shell
