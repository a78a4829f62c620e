#include "service/library/scope/photo_scope.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <cstdlib>
#include <memory>

#include "core/config.hpp"
#include "core/path_rules.hpp"
#include "db/row_maintenance.hpp"
#include "platform/kernel_files.hpp"
#include "service/library/folders/photo_discovery.hpp"
#include "service/library/folders/folder_listing.hpp"

namespace qm::service {
namespace {

bool key_within(std::string_view key, std::string_view root_key) {
    if (root_key.empty()) return key.starts_with('/');  // "/" itself
    return key == root_key || (key.starts_with(root_key) && key.size() > root_key.size() && key[root_key.size()] == '/');
}

bool inside_a_source(const std::vector<std::string>& source_dirs, const fs::path& real) {
    for (const auto& dir : source_dirs) {
        std::error_code ec;
        const auto root = fs::canonical(dir, ec);
        if (!ec && key_within(real.string(), core::normalize_path(root.string()))) return true;
    }
    return false;
}

bool listable_and_not_empty(const fs::path& dir) {
    std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
    if (!d) return false;
    while (const dirent* e = ::readdir(d.get())) {
        const std::string_view name = e->d_name;
        if (name != "." && name != "..") return true;
    }
    return false;
}

}  // namespace

const VolumeRule& system_volume_rule() {
    static const VolumeRule rule = [] {
        VolumeRule r;
        if (const char* root = std::getenv("QUILLMERE_TEST_PROC_ROOT"); root != nullptr && root[0] == '/') r.proc_root = root;
        if (const char* area = std::getenv("QUILLMERE_TEST_MOUNT_AREA"); area != nullptr && area[0] == '/')
            r.mount_areas = {area};
        return r;
    }();
    return rule;
}

bool is_indexed_photo(db::LibraryDatabase* database, const std::string& path) {
    if (database == nullptr) return false;
    auto size = db::get_file_size(*database, path);
    return size && size->has_value();
}

LibraryScope app_library_scope(ScopeCheck check) {
    LibraryScope scope;
    scope.check = std::move(check);
    if (auto config = core::load_config()) scope.source_dirs = config->image_dirs;
    scope.database = db::read_db();
    scope.volumes = system_volume_rule();
    return scope;
}

Result<fs::path> library_photo_file(const LibraryScope& scope, const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return fail(ErrorCode::not_found, "文件不存在: {}", path);
        return fail("无法读取文件信息: {}", path);
    }
    auto real = scope.check ? scope.check(path) : Result<fs::path>(fail(ErrorCode::invalid_argument, "{}", path));
    if (!real) return fail(ErrorCode::invalid_argument, "路径不在图库范围内: {}", path);
    if (!S_ISREG(st.st_mode)) return fail(ErrorCode::invalid_argument, "不是照片文件: {}", path);
    // Without a row only a photo not indexed yet qualifies: a source folder also holds notes,
    // sidecars and other people's files, which no photo command may move.
    if (!is_indexed_photo(scope.database, path) && !(inside_a_source(scope.source_dirs, *real) && is_photo_extension(*real)))
        return fail(ErrorCode::invalid_argument, "不是图库中的照片: {}", path);
    return *real;
}

std::optional<std::string> source_root_of(const std::vector<std::string>& source_dirs, std::string_view path) {
    const std::string key = core::normalize_path(path);
    std::optional<std::string> best;
    std::size_t best_len = 0;
    for (const auto& dir : source_dirs) {
        const std::string root = core::normalize_path(dir);
        if (dir.empty() || !key_within(key, root) || key == root) continue;
        if (!best || root.size() > best_len) {
            best = dir;
            best_len = root.size();
        }
    }
    return best;
}

namespace {

// Under a user mount area a folder is there only on a drive mounted at or below that area: an
// unplugged drive leaves its empty mount folder (or nothing) on the file system above.
bool mounted_as_expected(const fs::path& root, const VolumeRule& rule) {
    // A root that is a link lies where it leads.
    std::error_code ec;
    const auto real = fs::canonical(root, ec);
    const std::string key = core::normalize_path(ec ? root.string() : real.string());
    for (const auto& area : rule.mount_areas) {
        const std::string area_key = core::normalize_path(area);
        if (!key_within(key, area_key)) continue;
        auto mountinfo = platform::read_kernel_file(platform::under_root(rule.proc_root, "/proc/self/mountinfo"));
        if (!mountinfo) return false;
        // The drive's own mount lies at or below the area; one above it (/, or /run's file system in
        // memory under /run/media) holds the folder whether or not a drive is there.
        const std::string mount = mount_point_holding(*mountinfo, key);
        return !mount.empty() && mount != "/" && key_within(core::normalize_path(mount), area_key);
    }
    return true;
}

// A folder there to be read (a link to one counts); an error reads as away.
bool folder_there(const fs::path& root) {
    std::error_code ec;
    return fs::is_directory(root, ec);
}

}  // namespace

bool volume_reachable(const fs::path& root, const VolumeRule& rule) {
    return folder_there(root) && listable_and_not_empty(root) && mounted_as_expected(root, rule);
}

bool source_folder_reachable(const fs::path& root, bool holds_photos, const VolumeRule& rule) {
    if (holds_photos) return volume_reachable(root, rule);
    if (!folder_there(root)) return false;
    std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(root.c_str()), ::closedir);
    return d != nullptr && mounted_as_expected(root, rule);
}

bool photo_volume_reachable(const std::string& root, std::string_view path, const VolumeRule& rule) {
    if (!volume_reachable(root, rule)) return false;
    const std::size_t root_len = core::normalize_path(root).size();
    for (auto slash = path.find('/', 1); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
        const std::string folder(path.substr(0, slash));
        if (core::normalize_path(folder).size() <= root_len) continue;  // the root or above it
        struct stat st {};
        if (::lstat(folder.c_str(), &st) != 0) break;  // nothing below exists to lead anywhere
        if (!S_ISLNK(st.st_mode)) continue;
        std::error_code ec;
        const auto target = fs::canonical(folder, ec);
        if (ec || !volume_reachable(target, rule)) return false;
    }
    return true;
}

}  // namespace qm::service
