/*
 * Stores previews as files whose names carry the photo's key, its modification time and the size,
 * so a lookup computes a name and tests for it, and no index is kept. Purging, removing and moving
 * list the folder and match the name prefix; trimming goes by file age and size instead. Listing
 * and delete errors are passed over, so these calls do what they can and count only what
 * succeeded. Two atomic flags keep trims to one thread at a time and fold requests made during a
 * run into a further one.
 */
#include "media/previews/preview_cache.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/governor/background_mode.hpp"
#include "core/log/logger.hpp"
#include "core/governor/mem_watch.hpp"
#include "media/thumbnails/thumbnail_cache.hpp"
#include "platform/data_dirs.hpp"

namespace qm::media {

namespace {

constexpr std::string_view kLog = "quillmere_lib::media::preview";

std::atomic<bool> g_trim_running{false};
std::atomic<bool> g_trim_rerun{false};

std::string prefix_of(std::string_view photo) { return fmt::format("p_{}_", preview_key(photo)); }

// "+"? digits, no overflow; nothing for an empty part or a lone "+".
std::optional<std::uint64_t> parse_time_part(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

// A name that is only ".jpg", with nothing before the dot, does not count, and the comparison is
// case-sensitive.
bool has_jpg_extension(const std::string& name) {
    const auto dot = name.rfind('.');
    return dot != std::string::npos && dot != 0 && name != ".." && name.substr(dot + 1) == "jpg";
}

}  // namespace

std::string preview_key(std::string_view photo_path) { return thumbnail_key(photo_path); }

// Times before 1970 count as unavailable, since the cast to unsigned would turn them into huge
// numbers.
std::optional<std::uint64_t> source_mtime_secs(const fs::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_mtim.tv_sec);
}

// A folder that cannot be created raises no error here. prefix_ reads dir_, which works because
// dir_ is declared first in the class and so is initialized first.
PreviewCache::PreviewCache(fs::path dir) : dir_(std::move(dir)), prefix_(dir_.string() + "/") {
    std::error_code ec;
    fs::create_directories(dir_, ec);
}

std::string PreviewCache::preview_path_for(std::string_view photo, std::uint64_t mtime, std::uint32_t size) const {
    return fmt::format("{}p_{}_{}_{}.jpg", prefix_, preview_key(photo), mtime, size);
}

std::optional<std::string> PreviewCache::find_cached_preview(const std::string& photo, std::uint32_t size) const {
    const auto mtime = source_mtime_secs(photo);
    if (!mtime) return std::nullopt;
    const std::string path = preview_path_for(photo, *mtime, size);
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) return path;
    purge_stale_previews(photo);
    return std::nullopt;
}

void PreviewCache::purge_stale_previews(const std::string& photo) const {
    const std::string prefix = prefix_of(photo);
    const auto current = source_mtime_secs(photo);
    std::error_code ec;
    for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!name.starts_with(prefix)) continue;
        std::string_view rest(name);
        rest.remove_prefix(prefix.size());
        // For "1700000000_1920.jpg" this reads 1700000000; every size made for the current time
        // stays.
        const auto t = parse_time_part(rest.substr(0, rest.find('_')));
        if (!t || (current && *t == *current)) continue;
        std::error_code re;
        fs::remove(it->path(), re);
    }
}

std::uint64_t PreviewCache::remove_photo_previews(const std::string& photo) const {
    const std::string prefix = prefix_of(photo);
    std::uint64_t n = 0;
    std::error_code ec;
    for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
        if (!it->path().filename().string().starts_with(prefix)) continue;
        std::error_code re;
        if (fs::remove(it->path(), re) && !re) ++n;
    }
    return n;
}

std::uint64_t PreviewCache::move_photo_previews(std::span<const std::pair<std::string, std::string>> moves) const {
    if (moves.empty()) return 0;
    // One listing for the whole move: a folder of photos moved at once would list it per photo.
    std::unordered_map<std::string, std::string> renamed;  // "p_<key>_" -> "p_<new key>_"
    // If a photo is listed twice as a source, emplace keeps its first target.
    for (const auto& [from, to] : moves) renamed.emplace(prefix_of(from), prefix_of(to));
    const std::size_t prefix_size = prefix_of("").size();  // every key has the same length
    std::vector<std::pair<fs::path, fs::path>> plan;
    std::error_code ec;
    for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.size() <= prefix_size) continue;
        const auto to = renamed.find(name.substr(0, prefix_size));
        if (to != renamed.end()) plan.emplace_back(it->path(), dir_ / (to->second + name.substr(prefix_size)));
    }
    std::uint64_t n = 0;
    // Renaming starts once the listing is done; a rename during it could make the new name turn up
    // in the same listing.
    for (const auto& [from, to] : plan) {
        std::error_code re;
        fs::rename(from, to, re);
        if (!re) ++n;
    }
    return n;
}

std::uint64_t PreviewCache::trim(std::uint64_t limit) const {
    // Runs on each pass, even one that finds the folder within its limit, and is not part of the
    // returned count.
    remove_abandoned_temp_files(dir_);
    struct Entry {
        fs::file_time_type time;
        std::uint64_t size;
        fs::path path;
    };
    std::vector<Entry> entries;
    std::uint64_t total = 0;
    std::error_code ec;
    for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
        if (!has_jpg_extension(it->path().filename().string())) continue;
        std::error_code te, se;
        const auto t = it->last_write_time(te);
        const auto s = it->file_size(se);
        if (te || se) continue;
        entries.push_back({t, s, it->path()});
        total += s;
    }
    if (total <= limit) return 0;
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        return a.time != b.time ? a.time < b.time : a.path < b.path;
    });
    // Going down to 4/5 leaves room, so the next few previews do not bring on deletions at once:
    // with a limit of 1000 MB, 1100 MB shrinks to 800 or less, while 950 MB is left alone.
    // Dividing first cannot overflow.
    const std::uint64_t target = limit / 5 * 4;
    std::uint64_t deleted = 0;
    for (const auto& e : entries) {
        if (total <= target) break;
        std::error_code re;
        // Only a real removal lowers the total; a file that cannot be deleted is passed over, and
        // younger ones make up for it.
        if (fs::remove(e.path, re) && !re) {
            ++deleted;
            total -= e.size;
        }
    }
    if (deleted > 0) log::info(kLog, "[Preview] cache trim: deleted {} files, remaining {}MB", deleted, total / 1'048'576);
    return deleted;
}

const PreviewCache& preview_cache() {
    static const PreviewCache cache(platform::app_data_dir() / "previews");
    return cache;
}

void trigger_preview_cache_trim() {
    // exchange returns the old value: the first caller gets false and starts the thread, while
    // later ones see true and leave a rerun request.
    if (g_trim_running.exchange(true)) {
        g_trim_rerun = true;
        return;
    }
    std::thread([] {
        core::enter_background_mode();
        preview_cache().trim(core::preview_waterline().load());
        // Cleared before the rerun flag is read; in the other order the nested call would find it
        // still true and only set the flag again.
        g_trim_running = false;
        if (g_trim_rerun.exchange(false)) trigger_preview_cache_trim();
    }).detach();
}

std::uint64_t remove_photo_previews(const std::string& photo) { return preview_cache().remove_photo_previews(photo); }
std::uint64_t move_photo_previews(std::span<const std::pair<std::string, std::string>> moves) {
    return preview_cache().move_photo_previews(moves);
}

}  // namespace qm::media
