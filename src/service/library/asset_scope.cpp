#include "service/library/asset_scope.hpp"

#include <algorithm>
#include <optional>
#include <system_error>

#include "core/path_rules.hpp"

namespace qm::service {
namespace {

using core::resolved_path;

// A file to be written or read by name: an absolute path with a name, no link, in an existing
// folder; answered with the folder resolved.
Result<fs::path> named_file(const fs::path& path) {
    if (!path.is_absolute() || holds_nul(path) || !path.has_filename() || path.filename() == "." ||
        path.filename() == "..")
        return fail("路径不在允许的范围内: {}", path.string());
    std::error_code ec;
    if (fs::is_symlink(fs::symlink_status(path, ec))) return fail("路径不在允许的范围内: {}", path.string());
    const auto parent = resolved_path(path.parent_path());
    if (!parent) return fail("路径不在允许的范围内: {}", path.string());
    return *parent / path.filename();
}

}  // namespace

bool holds_nul(const fs::path& path) { return path.native().find('\0') != std::string::npos; }

void AssetScope::add_root(const fs::path& dir) {
    // Kept as given and resolved at each check: a cache folder may be made later.
    std::lock_guard lock(mutex_);
    roots_.push_back(dir);
}

void AssetScope::set_root_source(RootSource source) {
    std::lock_guard lock(mutex_);
    source_ = std::move(source);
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
    }
}

void AssetScope::keep_private(const fs::path& dir, std::vector<fs::path> open) {
    std::lock_guard lock(mutex_);
    private_.push_back({dir, std::move(open)});
}

bool AssetScope::kept_private(const fs::path& real) const {
    std::vector<PrivateFolder> folders;
    {
        std::lock_guard lock(mutex_);
        folders = private_;
    }
    for (const auto& folder : folders) {
        const auto dir = resolved_path(folder.dir);
        if (!dir || !core::path_within(real, *dir)) continue;
        const bool opened = std::any_of(folder.open.begin(), folder.open.end(), [&](const fs::path& p) {
            const auto r = resolved_path(p);
            return r && core::path_within(real, *r);
        });
        if (!opened) return true;
    }
    return false;
}

bool AssetScope::inside(const fs::path& real) const {
    if (kept_private(real)) return false;
    std::vector<fs::path> roots;
    RootSource source;
    {
        std::lock_guard lock(mutex_);
        for (const auto& dir : roots_) {
            if (auto r = resolved_path(dir)) roots.push_back(*r);
        }
        roots.insert(roots.end(), dialog_.begin(), dialog_.end());
        source = source_;
    }
    if (source) {
        for (const auto& dir : source()) {
            if (auto r = resolved_path(dir)) roots.push_back(*r);
        }
    }
    for (const auto& root : roots) {
        if (core::path_within(real, root)) return true;
    }
    return false;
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
    LibraryPhoto is_photo;
    {
        std::lock_guard lock(mutex_);
        is_photo = is_photo_;
    }
    return is_photo && is_photo(path);
}

Result<fs::path> AssetScope::check(const fs::path& path) const {
    if (!path.is_absolute() || holds_nul(path)) return fail("路径不在允许的范围内: {}", path.string());
    const auto real = resolved_path(path);
    if (!real || !(inside(*real) || library_photo(path, *real)))
        return fail("路径不在允许的范围内: {}", path.string());
    return *real;
}

Result<fs::path> AssetScope::check_new_file(const fs::path& path) const {
    auto real = named_file(path);
    if (real && !inside(*real)) return fail("路径不在允许的范围内: {}", path.string());
    return real;
}

Result<fs::path> AssetScope::check_dialog_file(const fs::path& path) const {
    auto real = named_file(path);
    if (!real) return real;
    std::lock_guard lock(mutex_);
    for (const auto& returned : dialog_) {
        if (returned == *real) return real;
    }
    return fail("路径不在允许的范围内: {}", path.string());
}

AssetScope& asset_scope() {
    static AssetScope scope;
    return scope;
}

}  // namespace qm::service
