/*
 * Lists sub-folders for a folder browser and works out where browsing may start and how far it may
 * reach. folder_roots puts the home folder before the mount points that user_mount_points picks
 * from the kernel's mountinfo text, and check_browsable measures a folder against such roots.
 * list_subdirs does not consult the roots itself, so a caller that confines browsing has to ask
 * check_browsable first. The functions that take mountinfo text work on that text alone and never
 * touch the disk.
 */
#include "service/library/folders/folder_listing.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>
#include <system_error>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "core/path_rules.hpp"
#include "platform/data_dirs.hpp"
#include "platform/kernel_files.hpp"
#include "records/json_writer.hpp"
#include "service/library/folders/photo_discovery.hpp"
#include "service/library/scope/asset_scope.hpp"

namespace qm::service {

namespace {

struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

std::string system_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// stat follows links, so a link to a folder counts as one; a failed stat, as for a broken link,
// answers false.
bool is_folder(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_dot_entry(const char* name) { return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')); }

// The sub-folder's own entries, in the system's order, up to the first photo name.
bool holds_photo_names(const std::string& dir) {
    DirHandle d(::opendir(dir.c_str()));
    // A folder that cannot be opened counts as holding no photos, so list_subdirs still shows it.
    // Only names are looked at: a sub-folder called "a.jpg" also answers true.
    if (!d) return false;
    while (const dirent* e = ::readdir(d.get())) {
        if (is_dot_entry(e->d_name)) continue;
        if (is_photo_extension(fs::path(e->d_name))) return true;
    }
    return false;
}

// Keeps the root from gaining a double slash: "/" and "a" give "/a".
std::string joined(const std::string& dir, const std::string& name) {
    return dir.ends_with('/') ? dir + name : dir + "/" + name;
}

// Full Unicode lower-casing in the root locale, so the order never depends on the user's locale.
std::string sort_key(const std::string& name) {
    icu::UnicodeString text =
        icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), static_cast<int32_t>(name.size())));
    text.toLower(icu::Locale::getRoot());
    std::string out;
    text.toUTF8String(out);
    return out;
}

// Compares by whole components: for root "/mnt", "/mnt/a" is inside and "/mnt2" is not. "/" needs
// its own case, since the last test would look for a second slash after it. Indexing at
// root.size() stays in range because a path of equal length that starts with root has already
// matched as equal.
bool within_text(std::string_view path, std::string_view root) {
    if (root.empty()) return false;
    if (root == "/") return true;
    return path == root || (path.starts_with(root) && path[root.size()] == '/');
}

// mountinfo writes space, tab, newline and backslash in a path as a backslash and three octal digits.
std::string unescape_mount_path(std::string_view s) {
    const auto octal = [](char c) { return c >= '0' && c <= '7'; };
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // All three digits must be there, otherwise the backslash is copied as an ordinary
        // character. For "\040" the sum is 0 + 4 * 8 + 0 = 32, a space.
        if (s[i] == '\\' && i + 3 < s.size() && octal(s[i + 1]) && octal(s[i + 2]) &&
            octal(s[i + 3])) {
            out.push_back(static_cast<char>(((s[i + 1] - '0') << 6) | ((s[i + 2] - '0') << 3) | (s[i + 3] - '0')));
            i += 3;
            continue;
        }
        out.push_back(s[i]);
    }
    return out;
}

// A run of spaces separates like a single one, so no field is empty. The fields are views into
// `line`.
std::vector<std::string_view> split_fields(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && line[i] == ' ') ++i;
        const std::size_t start = i;
        while (i < line.size() && line[i] != ' ') ++i;
        if (i > start) out.push_back(line.substr(start, i - start));
    }
    return out;
}

// Where removable and hand-mounted drives go.
constexpr std::array<std::string_view, 3> kUserMountAreas = {"/media", "/run/media", "/mnt"};
// The system's own file systems: never a place for the user's photos.
constexpr std::array<std::string_view, 18> kSystemAreas = {
    "/boot", "/efi", "/usr", "/var", "/etc", "/opt", "/proc", "/sys", "/dev",
    "/run", "/tmp", "/snap", "/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32"};

// File systems in memory or of the kernel: never a drive with the user's photos.
constexpr std::array<std::string_view, 13> kVirtualTypes = {
    "tmpfs", "ramfs", "proc", "sysfs", "devtmpfs", "devpts", "cgroup", "cgroup2",
    "mqueue", "securityfs", "debugfs", "tracefs", "autofs"};

// The order of the tests matters. Virtual types go first, so a tmpfs below /media is refused. The
// user areas come before the device test, so a network share below /mnt passes without a "/dev/"
// source, and before the system areas, since "/run" there would otherwise refuse "/run/media".
bool user_mount(std::string_view mount_point, std::string_view type, std::string_view source) {
    if (std::find(kVirtualTypes.begin(), kVirtualTypes.end(), type) != kVirtualTypes.end()) return false;
    for (auto area : kUserMountAreas)
        if (within_text(mount_point, area)) return true;
    if (mount_point == "/" || !source.starts_with("/dev/")) return false;
    for (auto area : kSystemAreas)
        if (within_text(mount_point, area)) return false;
    return true;
}

// filename() is empty for "/" and for a text that ends in "/"; the whole path then serves as the
// name.
std::string own_name(const std::string& path) {
    const std::string name = fs::path(path).filename().string();
    return name.empty() ? path : name;
}

}  // namespace

Result<std::vector<SubdirEntry>> list_subdirs(const std::string& dir) {
    std::vector<SubdirEntry> rows;
    if (dir.empty() || !is_folder(dir)) return rows;
    DirHandle d(::opendir(dir.c_str()));
    if (!d) return fail("{}", system_text(errno));
    for (;;) {
        // readdir returns null both at the end and on failure, and only errno tells them apart. It
        // is cleared before each call because the checks on the previous entry may have left a
        // value in it.
        errno = 0;
        const dirent* e = ::readdir(d.get());
        if (e == nullptr) {
            if (errno != 0) return fail("{}", system_text(errno));
            break;
        }
        if (is_dot_entry(e->d_name)) continue;
        const std::string name = e->d_name;
        const std::string path = joined(dir, name);
        if (!is_folder(path)) continue;  // files, and entries whose metadata cannot be read
        // The row carries repaired texts, but the disk is asked with the raw `path`: once invalid
        // bytes are replaced, the text no longer names the entry.
        rows.push_back({json::repair_utf8(name), json::repair_utf8(path), holds_photo_names(path)});
    }
    std::vector<std::pair<std::string, std::size_t>> keys;
    keys.reserve(rows.size());
    // Each key is computed once, not at every comparison, and carries the index of its row. The
    // stable sort leaves equal keys, such as those of "A" and "a", in the order the system listed
    // them.
    for (std::size_t i = 0; i < rows.size(); ++i) keys.emplace_back(sort_key(rows[i].name), i);
    std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<SubdirEntry> sorted;
    sorted.reserve(rows.size());
    for (const auto& k : keys) sorted.push_back(std::move(rows[k.second]));
    return sorted;
}

RootPlaces system_root_places() {
    RootPlaces places;
    places.home = platform::home_dir();
    return places;
}

std::vector<std::string> user_mount_points(std::string_view mountinfo, std::string_view home) {
    // within_text expects a root without a trailing slash, so "/home/u/" is cut to "/home/u"; a
    // lone "/" stays.
    std::string home_text(home);
    while (home_text.size() > 1 && home_text.ends_with('/')) home_text.pop_back();
    std::vector<std::string> out;
    while (!mountinfo.empty()) {
        const auto nl = mountinfo.find('\n');
        // Without a newline, nl is npos and substr takes all that is left, so a last line with no
        // line end is read too.
        const std::string_view line = mountinfo.substr(0, nl);
        mountinfo.remove_prefix(nl == std::string_view::npos ? mountinfo.size() : nl + 1);
        // id parent major:minor root mount-point options [optional fields] - type source super-options
        const auto fields = split_fields(line);
        const auto dash = std::find(fields.begin(), fields.end(), std::string_view("-"));
        // Counting from the dash itself, three fields are the dash, the type and the source, which
        // makes dash + 1 and dash + 2 valid below.
        if (fields.size() < 5 || dash == fields.end() || std::distance(dash, fields.end()) < 3) continue;
        const std::string mount_point = unescape_mount_path(fields[4]);
        const std::string source = unescape_mount_path(*(dash + 2));
        if (!user_mount(mount_point, *(dash + 1), source)) continue;
        // Home covers what lies inside it, and a mount that holds home is more than the user's.
        if (!home_text.empty() && (within_text(mount_point, home_text) || within_text(home_text, mount_point))) continue;
        if (std::find(out.begin(), out.end(), mount_point) == out.end()) out.push_back(mount_point);
    }
    return out;
}

std::string mount_point_holding(std::string_view mountinfo, std::string_view path) {
    std::string best;
    bool found = false;
    while (!mountinfo.empty()) {
        const auto nl = mountinfo.find('\n');
        const std::string_view line = mountinfo.substr(0, nl);
        mountinfo.remove_prefix(nl == std::string_view::npos ? mountinfo.size() : nl + 1);
        const auto fields = split_fields(line);
        // Only the fifth field is used here, so a line without the dash part still counts, unlike
        // in user_mount_points.
        if (fields.size() < 5) continue;
        std::string mount_point = unescape_mount_path(fields[4]);
        if (!within_text(path, mount_point)) continue;
        // For "/mnt/usb/a" the mount "/mnt/usb" replaces "/mnt" or "/", whichever order the lines
        // come in.
        if (!found || mount_point.size() > best.size()) best = std::move(mount_point);
        found = true;
    }
    return best;
}

std::vector<FolderRoot> folder_roots(const RootPlaces& places) {
    std::vector<FolderRoot> roots;
    const std::string home = places.home.string();
    if (!home.empty() && is_folder(home)) roots.push_back({"home", own_name(home), home});
    const auto mountinfo = platform::read_kernel_file(platform::under_root(places.proc_root, "/proc/self/mountinfo"));
    // Without a readable mountinfo the home folder alone is offered; this is not an error.
    if (!mountinfo) return roots;
    for (const auto& mount_point : user_mount_points(*mountinfo, home)) {
        if (is_folder(mount_point)) roots.push_back({"mount", own_name(mount_point), mount_point});
    }
    return roots;
}

Result<void> check_browsable(const std::string& dir, const std::vector<FolderRoot>& roots,
                             const std::function<bool(const std::string&)>& also_allowed) {
    // A relative path is refused because its meaning would depend on the working directory.
    if (dir.empty() || dir.front() != '/') return out_of_scope(dir);
    std::error_code ec;
    fs::path real = fs::weakly_canonical(fs::path(dir), ec);  // a missing tail is judged by what exists
    if (ec) return out_of_scope(dir);
    for (const auto& root : roots) {
        // The root is resolved as well: if home is itself a link, the resolved `real` would not
        // lie below its unresolved text. A root that cannot be resolved is passed over and the
        // next one is tried.
        if (auto r = core::resolved_path(root.path); r && core::path_within(real, *r)) return {};
    }
    // The callback gets the folder text as given, not `real`, so it has to do its own resolving.
    // An empty function counts as no further permission.
    if (also_allowed && also_allowed(dir)) return {};
    return out_of_scope(dir);
}

}  // namespace qm::service
