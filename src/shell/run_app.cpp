#include "shell/run_app.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include "app/app_exit.hpp"
#include "app/app_flags.hpp"
#include "service/library/scope/asset_scope.hpp"
#include "service/library/scope/data_locations.hpp"
#include "bridge/stores.hpp"
#include "app/ipc/ipc_dispatcher.hpp"
#include "app/ipc/ocr_ipc.hpp"
#include "app/server/loopback_server.hpp"
#include "app/setup_app.hpp"
#include "core/config.hpp"
#include "core/log/logger.hpp"
#include "core/runtime.hpp"
#include "core/shared_state.hpp"
#include "core/ui_events.hpp"
#include "db/sql/library_database.hpp"
#include "platform/data_dirs.hpp"
#include "service/library/scope/photo_scope.hpp"
#include "service/usage/usage_clock.hpp"
#include "shell/embedded_ui.hpp"
#include "shell/gtk_host.hpp"
#include "shell/headless_host.hpp"
#include "shell/single_instance.hpp"

namespace qm::shell {
namespace {

constexpr std::string_view kLog = "quillmere_lib::shell::run_app";

struct Options {
    bool serve = false;
    int port = 0;
};

Result<Options> parse_options(const std::vector<std::string>& args) {
    Options o;
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "--serve") {
            o.serve = true;
        } else if (args[i] == "--port") {
            if (i + 1 >= args.size()) return fail("--port needs a number");
            const std::string& v = args[++i];
            int port = -1;
            auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), port);
            if (ec != std::errc() || end != v.data() + v.size() || port < 0 || port > 65535)
                return fail("--port needs a number from 0 to 65535, not {}", v);
            o.port = port;
        }
    }
    if (!o.serve) {
        const char* x = std::getenv("DISPLAY");
        const char* w = std::getenv("WAYLAND_DISPLAY");
        if ((x == nullptr || *x == '\0') && (w == nullptr || *w == '\0')) o.serve = true;
    }
    return o;
}

// SIGINT and SIGTERM end the application through the same graceful exit as "quit".
int g_signal_pipe[2] = {-1, -1};

void on_signal(int) {
    const int saved = errno;
    const char c = 1;
    [[maybe_unused]] auto n = ::write(g_signal_pipe[1], &c, 1);
    errno = saved;
}

void watch_signals(std::function<void()> on_exit) {
    if (pipe2(g_signal_pipe, O_CLOEXEC) != 0) return;
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    std::thread([on_exit = std::move(on_exit)] {
        char c;
        while (::read(g_signal_pipe[0], &c, 1) < 0 && errno == EINTR) {
        }
        on_exit();
    }).detach();
}

void register_test_hooks([[maybe_unused]] app::Dispatcher& d) {
#ifdef QM_TEST_HOOKS
    app::shorten_ocr_limits_for_tests();
    // Test builds only: a command that holds its connection, and an event trigger. The slow
    // command stands for the long commands (indexing), so it waits where they do: off the
    // runtime, whose threads (one a processor) it would otherwise hold.
    d.add_extra_off_thread("test_slow_command", [](const app::CallContext& c) -> app::IpcResult {
        auto ms = c.arg<std::optional<std::uint32_t>>("ms");
        if (!ms) return std::unexpected(ms.error());
        log::info(kLog, "[TestHook] slow command holds its connection for {} ms", ms->value_or(3000));
        std::this_thread::sleep_for(std::chrono::milliseconds(ms->value_or(3000)));
        return nlohmann::json("slow done");
    });
    d.add_extra("test_emit_event", app::Answer::at_once, [](const app::CallContext& c) -> app::IpcResult {
        auto name = c.arg<std::string>("event");
        if (!name) return std::unexpected(name.error());
        ui_events::emit(*name, c.args().contains("payload") ? c.args()["payload"] : nlohmann::json(nullptr));
        return nlohmann::json(nullptr);
    });
    // QUILLMERE_TEST_NOW_MS: the usage-event and feedback files take this as the present
    // (milliseconds since the epoch, UTC), so a script can check day files of chosen dates.
    if (const char* now = std::getenv("QUILLMERE_TEST_NOW_MS"); now != nullptr) {
        std::int64_t ms = 0;
        const auto end = now + std::strlen(now);
        if (auto [p, ec] = std::from_chars(now, end, ms); ec == std::errc() && p == end) {
            log::info(kLog, "[TestHook] usage clock fixed at {} ms", ms);
            service::set_usage_clock([ms] { return ms; });
        }
    }
#endif
}

void set_up_asset_scope() {
    auto& scope = service::asset_scope();
    const auto data = platform::app_data_dir();
    scope.add_root(data / "thumbnails");
    scope.add_root(data / "previews");
    // A source folder may hold the data folder (a home folder does): its key, settings,
    // database and logs are never the page's to read.
    scope.keep_private(data, {data / "thumbnails", data / "previews", platform::config_dir() / "imported_albums"});
    for (const auto& secret : service::data_folder_secrets()) scope.keep_secret(secret);
    scope.set_root_source([] {
        std::vector<std::filesystem::path> dirs;
        if (auto config = core::load_config()) {
            for (const auto& d : config->image_dirs) dirs.emplace_back(d);
        }
        return dirs;
    }, core::config_path());
    // The walk follows folder links: a photo it indexed through one is the library's too.
    scope.set_library_photo(
        [](const std::filesystem::path& p) { return service::is_indexed_photo(db::read_db(), p.string()); });
}

// The host is made later; the second-start callback reaches it through this slot.
std::atomic<app::AppHost*> g_host_slot{nullptr};

// The first instance's guard; nullptr when another instance runs (it was brought forward).
std::unique_ptr<SingleInstance> claim_single_instance(const std::vector<std::string>& args) {
    return SingleInstance::acquire(
        platform::app_data_dir(), args,
        [](std::vector<std::string>, std::string) {
            if (auto* h = g_host_slot.load()) h->show_main_window();
        },
        [] { return app::exit_started().load(); });
}

// Never destroyed: the process ends with its threads still running.
app::Dispatcher* make_dispatcher(core::Runtime& rt) {
    app::Executors executors{
        [&rt](app::Job job) { boost::asio::post(rt.io(), std::move(job)); },
        [&rt](app::Job job) { boost::asio::post(rt.blocking(), std::move(job)); },
    };
    return new app::Dispatcher(nullptr, executors);
}

app::ServerOptions server_options_for(const Options& options) {
    app::ServerOptions server_options;
    server_options.port = options.port;
    server_options.token = app::ipc_token_from_env_or_random();
    server_options.assets = embedded_ui();
    server_options.scope = &service::asset_scope();
    return server_options;
}

struct Hosts {
    std::unique_ptr<GtkHost> gtk;
    std::unique_ptr<HeadlessHost> headless;
    app::AppHost* host = nullptr;
};

// The window, unless serving or no display opens; headless otherwise.
template <class SpawnExit>
void open_host(Hosts& hosts, bool serve, const std::string& url, const SpawnExit& spawn_exit) {
    if (!serve) {
        hosts.gtk = GtkHost::create(url, GtkHost::Callbacks{
                                             [&hosts, &spawn_exit] { app::on_close_requested(*hosts.host, spawn_exit); },
                                             [&spawn_exit] { spawn_exit(); },
                                         });
        if (!hosts.gtk) log::warn(kLog, "[Startup] no display could be opened, serving without a window");
    }
    if (hosts.gtk) hosts.host = hosts.gtk.get();
    else hosts.host = (hosts.headless = std::make_unique<HeadlessHost>()).get();
}

// Start-up proper, then the host's loop; the process ends here.
[[noreturn]] void run_until_exit(Hosts& hosts, core::Runtime& rt, const CloseBehavior& behavior,
                                 const std::vector<std::string>& args, const std::string& url) {
    app::StartupContext ctx;
    ctx.host = hosts.host;
    ctx.show_tray_icon = behavior.show_tray_icon;
    ctx.args = args;
    ctx.io = &rt.io();
    if (auto r = app::setup_app(ctx); !r) {
        std::fprintf(stderr, "quillmere: running the application failed: %s\n", r.error().message.c_str());
        std::fflush(stderr);
        std::_Exit(101);
    }
    // Announced only after start-up has set the first states (the model load among them), so a
    // client that starts on this line never reads a state from before start-up.
    if (!hosts.gtk) {
        std::printf("quillmere: serving at %s\n", url.c_str());
        std::fflush(stdout);
    }

    const int code = hosts.gtk ? hosts.gtk->run() : hosts.headless->run();
    // Background work still running is cut off here: stored files are written atomically,
    // so an unfinished write leaves the old file in place.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(code);
}

}  // namespace

int run_app(const std::vector<std::string>& args) {
    auto options = parse_options(args);
    if (!options) {
        std::fprintf(stderr, "quillmere: %s\n", options.error().message.c_str());
        return 2;
    }
    const CloseBehavior behavior = bridge::close_behavior_or_defaults();
    log::info(kLog, "[Startup] Governor behavior: minimize_on_close={}, show_tray_icon={}", behavior.minimize_on_close,
              behavior.show_tray_icon);
    auto guard = claim_single_instance(args);
    if (!guard) {
        std::fputs("quillmere: already running; the running instance was brought forward\n", stderr);
        return 0;
    }

    core::Runtime& rt = core::runtime();
    auto* dispatcher = make_dispatcher(rt);
    set_up_asset_scope();
    app::ServerOptions server_options = server_options_for(*options);
    Hosts hosts;
    auto spawn_exit = [&hosts] { app::spawn_graceful_exit(*hosts.host); };

    app::register_app_commands(*dispatcher, args);
    register_test_hooks(*dispatcher);
    // The window needs the server's URL, so the server starts first and the dispatcher
    // learns its host afterwards (requests before that find no shell).
    server_options.dispatcher = dispatcher;
    auto server = app::LoopbackServer::start(std::move(server_options));
    if (!server) {
        std::fprintf(stderr, "quillmere: %s\n", server.error().message.c_str());
        return 101;
    }
    const std::string url = (*server)->entry_url();
    open_host(hosts, options->serve, url, spawn_exit);
    dispatcher->set_host(hosts.host);
    g_host_slot.store(hosts.host);
    watch_signals(spawn_exit);
    run_until_exit(hosts, rt, behavior, args, url);
}

}  // namespace qm::shell
