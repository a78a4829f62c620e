/*
 * Walks folders recursively and hands each photo path to a callback; the functions that return
 * lists collect what the walk hands out. Walks of a whole source folder go through
 * walk_folder_counting, which hooks into the walk state to count names that are not valid UTF-8
 * and stores the result in a registry shared by the process and guarded by a mutex.
 * skipped_names_of reads that registry, while a direct call of walk_dir leaves it unchanged.
 */
#include "service/library/folders/photo_discovery.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <optional>

#include <mutex>
#include <unordered_map>

#include "core/log/logger.hpp"
#include "platform/data_dirs.hpp"
#include "records/json_writer.hpp"

namespace qm::service {

namespace {

constexpr std::string_view kLog = "quillmere_lib::ml::embed_task";

// Written in lower case with the dot, the form is_photo_extension brings a name's ending into
// before it searches here.
constexpr std::array<std::string_view, 19> kPhotoExtensions = {
    ".jpg", ".jpeg", ".png", ".webp", ".bmp", ".gif", ".tiff", ".heic", ".heif", ".cr2",
    ".cr3", ".nef", ".arw", ".srf", ".dng", ".rw2", ".orf", ".raf", ".pef"};

// Changes only A to Z and leaves other bytes alone, so the result does not depend on the locale.
std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// What a path leads to, links followed; nothing when it cannot be read.
std::optional<struct stat> stat_follow(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return std::nullopt;
    return st;
}

// Keeps a folder on the walk's route while it is being walked.
class OnRoute {
public:
    OnRoute(WalkState& state, std::pair<std::uintmax_t, std::uintmax_t> id) : route_(state.route) {
        route_.push_back(id);
    }
    // These objects nest with the recursion, so the last entry is this folder's own. Removing it
    // here covers each way out of walk_dir, exceptions included.
    ~OnRoute() { route_.pop_back(); }
    OnRoute(const OnRoute&) = delete;
    OnRoute& operator=(const OnRoute&) = delete;

private:
    std::vector<std::pair<std::uintmax_t, std::uintmax_t>>& route_;
};

struct SkippedByFolder {
    std::mutex lock;
    std::unordered_map<std::string, SkippedNames> folders;  // by folder key
};
// The static is built on first use, and the language makes that happen once even when threads
// arrive together.
SkippedByFolder& skipped_by_folder() {
    static SkippedByFolder registry;
    return registry;
}

// Walks one folder whole, then records (and logs once) what it passed over for its names; answers
// how many.
std::uint64_t walk_folder_counting(const std::string& folder, WalkState& state, const std::function<void(std::string)>& found) {
    SkippedNames skipped;
    // The caller's callback is set aside, called from within the hook and put back after the walk.
    // The hook refers to locals of this function, so it must not remain in `state` after the
    // return.
    auto told = std::move(state.name_not_utf8);
    state.name_not_utf8 = [&](const fs::path& p) {
        // The old count is compared before it goes up, so only the first path met is kept.
        if (skipped.count++ == 0) skipped.first = p.string();
        if (told) told(p);
    };
    walk_dir(folder, state, found);
    state.name_not_utf8 = std::move(told);
    auto& registry = skipped_by_folder();
    // Taken after the walk, so a long walk does not keep readers of the registry waiting.
    const std::lock_guard guard(registry.lock);
    const std::string key = core::normalize_path(folder);
    const auto before = registry.folders.find(key);
    // Said when the count changes, not at every walk of the folder (one follows each batch).
    if (skipped.count > 0 && (before == registry.folders.end() || before->second.count != skipped.count))
        log::warn(kLog, "[Embed] {}: 跳过 {} 张文件名不是有效 UTF-8 的照片（不索引），例如 {}", folder, skipped.count,
                  skipped.first);
    const std::uint64_t count = skipped.count;
    // A walk that skipped nothing removes the entry, so old counts do not linger and a later skip
    // is logged again.
    if (count > 0) registry.folders[key] = std::move(skipped);
    else registry.folders.erase(key);
    return count;
}

}  // namespace

std::optional<SkippedNames> skipped_names_of(std::string_view folder) {
    auto& registry = skipped_by_folder();
    const std::lock_guard guard(registry.lock);
    const auto it = registry.folders.find(core::normalize_path(folder));
    if (it == registry.folders.end()) return std::nullopt;
    // The copy is made while the guard still holds the lock, so a walk ending on another thread
    // cannot change it midway.
    return it->second;
}

bool is_own_data_path(std::string_view path_key) {
    static const std::set<std::string> own = [] {
        std::set<std::string> keys;
        for (const fs::path& p : {platform::app_data_dir(), platform::roaming_data_dir() / "Trash"})
            if (auto key = core::normalize_path(p.string()); !key.empty()) keys.insert(std::move(key));
        return keys;
    }();
    return core::is_excluded(own, path_key);
}

bool is_photo_extension(const fs::path& path) {
    const std::string name = path.filename().string();
    if (name.empty() || name == "..") return false;
    const auto dot = name.rfind('.');
    // A name whose only dot comes first, such as ".jpg", has no extension. Otherwise the last dot
    // counts: "a.png.JPG" is judged by ".jpg".
    if (dot == std::string::npos || dot == 0) return false;
    const std::string ext = ascii_lower(std::string_view(name).substr(dot));
    return std::find(kPhotoExtensions.begin(), kPhotoExtensions.end(), ext) != kPhotoExtensions.end();
}

bool has_photo_size(const fs::path& path) {
    struct stat lst {};
    // For a link, lstat reports the length of the target's text, far below the limit, which is how
    // links to files drop out. A file of exactly 51,200 bytes passes.
    if (::lstat(path.c_str(), &lst) != 0) return false;
    return static_cast<std::uintmax_t>(lst.st_size) >= kMinPhotoBytes;
}

void walk_dir(const fs::path& dir, WalkState& state, const std::function<void(std::string)>& found) {
    // A link back to a folder of the route would repeat the walk without end; any other link,
    // however often it leads to the same folder, is a route of its own and is walked.
    std::optional<OnRoute> on_route;
    // If "a/b/up" links to "a", the id of "a" is already on the route and the walk turns back. A
    // folder whose stat fails gets no place on the route, and opening it below decides.
    if (auto st = stat_follow(dir)) {
        const std::pair<std::uintmax_t, std::uintmax_t> id{st->st_dev, st->st_ino};
        if (std::find(state.route.begin(), state.route.end(), id) != state.route.end()) {
            log::debug(kLog, "[Embed] walk_dir_collect: {} leads back to a folder above it, not walked again",
                       dir.string());
            return;
        }
        on_route.emplace(state, id);
    }
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) {
        log::warn(kLog, "[Embed] walk_dir_collect: failed to read dir {}: {}", dir.string(), ec.message());
        return;
    }
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        // A failed step ends this folder only: photos already handed out stay, and the walk goes
        // on with the parent's next entry.
        if (ec) break;
        const fs::path path = dir / it->path().filename();
        const auto st = stat_follow(path);
        // stat follows links, so a linked folder is walked. A broken link has no `st` and goes on
        // as a file; the size test then rejects it if its extension fits.
        if (st && S_ISDIR(st->st_mode)) {
            if (core::is_system_folder_path(path.string())) continue;
            const std::string key = core::normalize_path(path.string());
            // Tested before going down, so nothing below a skipped folder is read. The folder the
            // walk starts from is not put to these tests.
            if (core::is_excluded(state.excluded, key) || is_own_data_path(key)) continue;
            walk_dir(path, state, found);
            continue;
        }
        if (!is_photo_extension(path)) continue;
        if (!has_photo_size(path)) {
            if (state.too_small) state.too_small(path);
            continue;
        }
        // Comes after the extension and size tests, so only files that would otherwise be handed
        // out are counted as skipped.
        if (!json::is_valid_utf8(path.native())) {
            if (state.name_not_utf8) state.name_not_utf8(path);
            continue;
        }
        found(path.string());
    }
}

void walk_dir_collect(const fs::path& dir, WalkState& state, std::vector<std::string>& out) {
    walk_dir(dir, state, [&out](std::string p) { out.push_back(std::move(p)); });
}

std::optional<std::uint64_t> visit_folder_photos(const std::string& folder, const std::set<std::string>& excluded,
                                                 const std::function<void(std::string)>& found) {
    const auto st = stat_follow(folder);
    if (!st || !S_ISDIR(st->st_mode)) return std::nullopt;
    WalkState state;
    state.excluded = excluded;
    return walk_folder_counting(folder, state, found);
}

std::vector<std::string> list_folder_photos(const std::string& folder, const std::set<std::string>& excluded) {
    std::vector<std::string> out;
    // The answer is dropped here, so a missing folder and one without photos both give an empty
    // list.
    visit_folder_photos(folder, excluded, [&out](std::string p) { out.push_back(std::move(p)); });
    return out;
}

std::vector<std::string> collect_photo_paths(const std::vector<std::string>& folders, const ExcludedSubdirs& excluded) {
    std::vector<std::string> out;
    // One state serves all folders in turn: each walk leaves the route empty again, so only the
    // exclusions have to be replaced.
    WalkState state;
    for (const auto& folder : folders) {
        const auto st = stat_follow(folder);
        if (!st || !S_ISDIR(st->st_mode)) {
            log::warn(kLog, "[Embed] collect_photo_paths: dir not found or not a directory: {}", folder);
            continue;
        }
        state.excluded = core::excluded_subdirs_for(excluded, folder);
        // `out` grows across folders, so this folder's share is a difference: 120 before and 150
        // after logs found=30 and a total of 150.
        const std::size_t before = out.size();
        walk_folder_counting(folder, state, [&out](std::string p) { out.push_back(std::move(p)); });
        log::info(kLog, "[Embed] collect_photo_paths: dir={} found={} photos (累计 {})", folder, out.size() - before,
                  out.size());
    }
    return out;
}

}  // namespace qm::service
