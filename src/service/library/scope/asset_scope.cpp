#include "service/library/scope/asset_scope.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "core/path_rules.hpp"

namespace qm::service {
namespace {

using core::resolved_path;

// How long a resolved root or folder is trusted without being resolved again: a grid's burst
// of requests, not long enough for a changed folder to go unnoticed for a user.
constexpr auto kFresh = std::chrono::seconds(2);
constexpr std::size_t kMaxFolders = 4096;

// The settings file's identity and time: its writers store by renaming a new file over it.
std::string file_stamp(const fs::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return "absent";
    return fmt::format("{}:{}:{}:{}.{}", st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

// A file to be written or read by name: an absolute path with a name, no link, in an existing
// folder; answered with the folder resolved.
Result<fs::path> named_file(const fs::path& path) {
    if (!path.is_absolute() || holds_nul(path) || !path.has_filename() || path.filename() == "." ||
        path.filename() == "..")
        return out_of_scope(path.string());
    std::error_code ec;
    if (fs::is_symlink(fs::symlink_status(path, ec))) return out_of_scope(path.string());
    const auto parent = resolved_path(path.parent_path());
    if (!parent) return out_of_scope(path.string());
    return *parent / path.filename();
}

}  // namespace

bool holds_nul(const fs::path& path) { return path.native().find('\0') != std::string::npos; }

std::unexpected<Error> out_of_scope(std::string_view path) {
    return fail(ErrorCode::out_of_scope, "路径不在允许的范围内: {}", path);
}

void AssetScope::add_root(const fs::path& dir) {
    // Kept as given and resolved at each check: a cache folder may be made later.
    std::lock_guard lock(mutex_);
    roots_.push_back(dir);
    ++generation_;
}

void AssetScope::set_root_source(RootSource source, fs::path settings) {
    std::lock_guard lock(mutex_);
    source_ = std::move(source);
    settings_ = std::move(settings);
    ++generation_;
}

void AssetScope::set_library_photo(LibraryPhoto is_photo) {
    std::lock_guard lock(mutex_);
    is_photo_ = std::move(is_photo);
}

void AssetScope::allow_dialog_path(const fs::path& path) {
    std::optional<fs::path> r = resolved_path(path);
    // A save dialog names a file that does not exist yet.
    if (!r && path.has_filename() && path.has_parent_path()) {
        if (auto parent = resolved_path(path.parent_path())) r = *parent / path.filename();
    }
    if (r) {
        std::lock_guard lock(mutex_);
        dialog_.push_back(*r);
        ++generation_;
    }
}

void AssetScope::keep_private(const fs::path& dir, std::vector<fs::path> open) {
    std::lock_guard lock(mutex_);
    private_.push_back({dir, std::move(open)});
    ++generation_;
}

void AssetScope::keep_secret(const fs::path& file) {
    std::lock_guard lock(mutex_);
    secrets_.push_back(file);
}

std::shared_ptr<const AssetScope::Resolved> AssetScope::resolved() const {
    std::vector<fs::path> given, dialog;
    std::vector<PrivateFolder> folders;
    RootSource source;
    fs::path settings;
    std::uint64_t generation = 0;
    const auto now = Clock::now();
    std::string stamp;
    {
        std::lock_guard lock(mutex_);
        settings = settings_;
    }
    // Without a settings file the folders may change at any call, so nothing is kept.
    if (!settings.empty()) stamp = file_stamp(settings);
    std::shared_ptr<const Resolved> kept;
    {
        std::lock_guard lock(mutex_);
        if (resolved_ && !settings.empty() && resolved_->generation == generation_ && resolved_->settings_stamp == stamp &&
            now - resolved_->at < kFresh)
            kept = resolved_;
    }
    // A folder missing then (a cache folder not made yet) is looked for at every check.
    if (kept && std::none_of(kept->missing.begin(), kept->missing.end(), [](const fs::path& p) {
            struct stat st {};
            return ::stat(p.c_str(), &st) == 0;
        }))
        return kept;
    {
        std::lock_guard lock(mutex_);
        given = roots_;
        dialog = dialog_;
        folders = private_;
        source = source_;
        generation = generation_;
    }
    auto r = std::make_shared<Resolved>();
    r->settings_stamp = stamp;
    r->generation = generation;
    r->at = now;
    // A folder that does not resolve yet (a cache folder made later) is remembered as missing.
    const auto resolve = [&r](const fs::path& dir) {
        auto real = resolved_path(dir);
        if (!real) r->missing.push_back(dir);
        return real;
    };
    for (const auto& dir : given) {
        if (auto real = resolve(dir)) r->roots.push_back(*real);
    }
    r->roots.insert(r->roots.end(), dialog.begin(), dialog.end());
    for (const auto& folder : folders) {
        const auto dir = resolve(folder.dir);
        if (!dir) continue;
        PrivateFolder real{*dir, {}};
        for (const auto& p : folder.open) {
            if (auto o = resolve(p)) real.open.push_back(*o);
        }
        r->private_.push_back(std::move(real));
    }
    // A source folder that is missing (a drive unplugged) only admits less; it is kept as missing.
    if (source) {
        for (const auto& dir : source()) {
            if (auto real = resolved_path(dir)) r->roots.push_back(*real);
        }
    }
    if (!settings.empty()) {
        std::lock_guard lock(mutex_);
        if (generation_ == generation) {
            if (resolved_ && resolved_->settings_stamp != stamp) folders_.clear();
            resolved_ = r;
        }
    }
    return r;
}

// The resolved path; for a file that is not itself a link, its folder's resolved form may come
// from a check of a moment ago, while the folder at that text is still the same folder.
std::optional<fs::path> AssetScope::real_path(const fs::path& path) const {
    const fs::path name = path.filename();
    if (name.empty() || name == "." || name == ".." || !path.has_parent_path()) return resolved_path(path);
    struct stat file {}, dir {};
    if (::lstat(path.c_str(), &file) != 0) return std::nullopt;
    const fs::path parent = path.parent_path();
    if (S_ISLNK(file.st_mode) || ::stat(parent.c_str(), &dir) != 0 || !S_ISDIR(dir.st_mode))
        return resolved_path(path);
    const auto now = Clock::now();
    const auto device = static_cast<std::uint64_t>(dir.st_dev), inode = static_cast<std::uint64_t>(dir.st_ino);
    {
        std::lock_guard lock(mutex_);
        const auto it = folders_.find(parent.native());
        if (it != folders_.end() && it->second.device == device && it->second.inode == inode && now - it->second.at < kFresh)
            return it->second.real / name;
    }
    const auto real = resolved_path(parent);
    if (!real) return resolved_path(path);
    {
        std::lock_guard lock(mutex_);
        if (folders_.size() >= kMaxFolders) folders_.clear();
        folders_[parent.native()] = Folder{*real, device, inode, now};
    }
    return *real / name;
}

bool AssetScope::kept_private(const fs::path& real, const Resolved& r) const {
    for (const auto& folder : r.private_) {
        if (!core::path_within(real, folder.dir)) continue;
        const bool opened = std::any_of(folder.open.begin(), folder.open.end(),
                                        [&](const fs::path& p) { return core::path_within(real, p); });
        if (!opened) return true;
    }
    return false;
}

bool AssetScope::kept_private(const fs::path& real) const { return kept_private(real, *resolved()); }

bool AssetScope::inside(const fs::path& real) const {
    const auto r = resolved();
    if (kept_private(real, *r)) return false;
    return std::any_of(r->roots.begin(), r->roots.end(), [&](const fs::path& root) { return core::path_within(real, root); });
}

// The walk follows folder links, so a photo it indexed may resolve outside every root. Only
// the indexed path itself counts: rows are keyed by the walked text, and a "." or ".." could
// reach from a row's folder to any file beside or above it.
bool AssetScope::library_photo(const fs::path& path, const fs::path& real) const {
    for (const auto& part : path) {
        if (part == "." || part == "..") return false;
    }
    std::error_code ec;
    if (!fs::is_regular_file(real, ec) || kept_private(real)) return false;
    // The walk never takes a link to a single file (it counts the link's own size); such a row
    // could only lead to a file of anybody's choosing.
    if (fs::is_symlink(fs::symlink_status(path, ec))) return false;
    return indexed_photo(path);
}

bool AssetScope::indexed_photo(const fs::path& path) const {
    LibraryPhoto is_photo;
    {
        std::lock_guard lock(mutex_);
        is_photo = is_photo_;
    }
    return is_photo && is_photo(path);
}

// A hard link to the key file in a source folder resolves to a path of its own, inside; only
// its device and inode say what it is. A file with a single link is no such link.
bool AssetScope::a_secret(const fs::path& real) const {
    struct stat st {};
    if (::stat(real.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink < 2) return false;
    std::vector<fs::path> secrets;
    {
        std::lock_guard lock(mutex_);
        secrets = secrets_;
    }
    return std::any_of(secrets.begin(), secrets.end(), [&](const fs::path& secret) {
        struct stat s {};
        return ::stat(secret.c_str(), &s) == 0 && s.st_dev == st.st_dev && s.st_ino == st.st_ino;
    });
}

// Nothing at the path, which would be inside: an indexed photo whose file is gone (its drive
// unplugged too), or a plain name in a folder that is inside. Outside the scope a missing path
// is refused like any other, so the answer says nothing of what exists there.
bool AssetScope::missing_inside(const fs::path& path) const {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 || (errno != ENOENT && errno != ENOTDIR)) return false;
    for (const auto& part : path) {
        if (part == "." || part == "..") return false;
    }
    if (indexed_photo(path)) return true;
    const fs::path name = path.filename();
    if (name.empty() || !path.has_parent_path()) return false;
    const auto folder = resolved_path(path.parent_path());
    return folder && inside(*folder / name);
}

Result<fs::path> AssetScope::check(const fs::path& path) const {
    if (!path.is_absolute() || holds_nul(path)) return out_of_scope(path.string());
    const auto real = real_path(path);
    if (!real) {
        if (missing_inside(path)) return fail(ErrorCode::not_found, "文件不存在: {}", path.string());
        return out_of_scope(path.string());
    }
    if (!(inside(*real) || library_photo(path, *real)) || a_secret(*real)) return out_of_scope(path.string());
    return *real;
}

Result<fs::path> AssetScope::check_new_file(const fs::path& path) const {
    auto real = named_file(path);
    if (real && !inside(*real)) return out_of_scope(path.string());
    return real;
}

Result<fs::path> AssetScope::check_dialog_file(const fs::path& path) const {
    auto real = named_file(path);
    if (!real) return real;
    std::lock_guard lock(mutex_);
    for (const auto& returned : dialog_) {
        if (returned == *real) return real;
    }
    return out_of_scope(path.string());
}

AssetScope& asset_scope() {
    static AssetScope scope;
    return scope;
}

}  // namespace qm::service
