/*
 * Works out the per-user folders from the environment, the passwd database and a process-wide
 * application name. The paths build on each other: home, then data root, then the folder named
 * after the application, then the entries inside it. Asking for any path below the data root also
 * fixes the name, so set_app_name has to run before that.
 */
#include "platform/data_dirs.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <optional>
#include <system_error>

namespace qm::platform {
namespace {

std::once_flag g_name_once;
std::string g_name;  // written once under g_name_once

// A relative value counts as unset, since its meaning would change with the working directory.
std::optional<fs::path> absolute_env(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') return std::nullopt;
    fs::path p(v);
    if (!p.is_absolute()) return std::nullopt;
    return p;
}

}  // namespace

fs::path home_dir() {
    if (auto home = absolute_env("HOME")) return *home;
    struct passwd pw {};
    struct passwd* found = nullptr;
    char buf[4096];
    if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &found) == 0 && found != nullptr && found->pw_dir != nullptr &&
        found->pw_dir[0] == '/') {
        // pw_dir points into buf, so it is copied into a path before the buffer goes out of scope.
        return fs::path(found->pw_dir);
    }
    return {};
}

fs::path roaming_data_dir() {
    if (auto xdg = absolute_env("XDG_DATA_HOME")) return *xdg;
    const fs::path home = home_dir();
    return home.empty() ? fs::path(".") : home / ".local" / "share";
}

void set_app_name(std::string_view name) {
    std::call_once(g_name_once, [&] { g_name = name.empty() ? std::string("quillmere") : std::string(name); });
}

std::string app_name() {
    // Reading fixes the default, so the name can never change after it was first used.
    set_app_name("quillmere");
    // call_once has returned by now, so the write to g_name is visible here without a lock.
    return g_name;
}

fs::path config_dir() {
    fs::path dir = roaming_data_dir() / app_name();
    std::error_code ec;
    fs::create_directories(dir, ec);
    return dir;
}

fs::path app_data_dir() { return config_dir(); }
fs::path user_model_dir() { return app_data_dir() / "models"; }
fs::path photo_db_path() { return app_data_dir() / "photo_db.sqlite"; }

}  // namespace qm::platform
