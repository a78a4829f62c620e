/*
 * Turns start at login on and off by writing or removing one desktop entry; the file's presence is
 * the whole state. The three operations find it through autostart_file, which reads the
 * environment on each call.
 */
#include "shell/autostart.hpp"

#include <cstdlib>
#include <system_error>

#include "platform/data_dirs.hpp"
#include "platform/file_io.hpp"

namespace qm::shell {
namespace {

namespace fs = std::filesystem;

// Exec quoting: reserved characters put the argument in double quotes, inside which
// ", `, $ and \ take a backslash; the value is then a desktop-entry string, whose own
// escape doubles every backslash. A literal % is written %%.
std::string exec_argument(const std::string& arg) {
    // The percent sign is in this list too, so an argument holding one is quoted as well as
    // doubled.
    const bool plain = arg.find_first_of(" \t\n\"'\\><~|&;$*?#()`=%") == std::string::npos;
    std::string out;
    if (plain) {
        out = arg;
    } else {
        out = "\"";
        for (char c : arg) {
            if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
            out += c;
        }
        out += "\"";
    }
    // Second pass, over the quoted text: /a$b became "/a\$b" and now becomes "/a\\$b". A backslash
    // in the path ends up as four.
    std::string escaped;
    for (char c : out) {
        if (c == '\\') escaped += "\\\\";
        else if (c == '%') escaped += "%%";
        else if (c == '\n') escaped += "\\n";
        else escaped += c;
    }
    return escaped;
}

// Relative or empty values are passed over, so the result never depends on the working directory
// through these variables.
fs::path config_home() {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    if (xdg != nullptr && xdg[0] == '/') return fs::path(xdg);
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] == '/') return fs::path(home) / ".config";
    return platform::roaming_data_dir().parent_path() / ".config";
}

}  // namespace

fs::path autostart_file() { return config_home() / "autostart" / "quillmere.desktop"; }

std::string autostart_entry(const std::string& exe) {
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Quillmere\n"
           "Comment=Quillmere - 本地 AI 图片搜索管理工具\n"
           "Exec=" + exec_argument(exe) + " --autostart\n"
           "Icon=quillmere\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

Result<void> enable_autostart(const std::string& exe) {
    const auto file = autostart_file();
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    if (ec) return fail("{}", ec.message());
    // Replaces an existing entry, so enabling again after the executable has moved updates the
    // path.
    return platform::write_file_atomic(file, autostart_entry(exe));
}

Result<void> disable_autostart() {
    std::error_code ec;
    // Removing a file that is not there sets no error, so disabling twice succeeds.
    fs::remove(autostart_file(), ec);
    if (ec) return fail("{}", ec.message());
    return {};
}

bool autostart_enabled() {
    std::error_code ec;
    return fs::exists(autostart_file(), ec);
}

}  // namespace qm::shell
