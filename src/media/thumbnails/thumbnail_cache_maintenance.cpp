/*
 * Bounds, empties and measures the thumbnail folder. enforce_thumbnail_disk_limit throttles and
 * starts a background clean-up that deletes the oldest files above a limit drawn from the photo
 * total. clear_thumbnail_files drops the in-memory caches, then renames the folder aside for a
 * purge thread, or deletes its contents in place when the rename fails. Both ways of clearing use
 * delete_files_parallel, which also counts g_purge_remaining down. The purge publishes its state
 * through two atomics that thumbnail_cache_stats reads without a lock.
 */
#include "media/thumbnails/thumbnail_cache_maintenance.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

#include "core/governor/background_mode.hpp"
#include "core/log/logger.hpp"
#include "media/thumbnails/blurhash_cache.hpp"
#include "media/thumbnails/thumbnail_cache.hpp"
#include "platform/file_io.hpp"

namespace qm::media {

namespace {

constexpr std::string_view kLog = "quillmere_lib::media::thumbnail";
constexpr auto kCleanupInterval = std::chrono::seconds(600);
constexpr unsigned kDeleteWorkers = 8;

std::atomic<bool> g_purging{false};
std::atomic<std::uint64_t> g_purge_remaining{0};
std::mutex g_cleanup_mutex;
// Guarded by g_cleanup_mutex. Empty until the first throttled start, so that one is not held back;
// the steady clock keeps the interval unaffected by changes of the system time.
std::optional<std::chrono::steady_clock::time_point> g_cleanup_last_run;
std::mutex g_total_mutex;
std::function<std::uint64_t()> g_photo_total;

// The source runs while g_total_mutex is held, so it must not call back into
// set_photo_total_source or photo_total, which would lock the same mutex again.
std::uint64_t photo_total() {
    std::lock_guard lock(g_total_mutex);
    return g_photo_total ? g_photo_total() : 0;
}

// The prefix test also covers the "-wal" and "-shm" files that SQLite keeps beside a database.
bool is_queue_file(const fs::path& p) { return p.filename().string().starts_with("tasks.db"); }

// What the statistics call cached: the images and nothing the cache keeps for itself. The marker
// counted after a clear showed "1 cached · 2 B" for an empty library; a temp name (a leading dot,
// renamed away once written) is not a cached file yet.
bool is_cached_image(const fs::path& p) {
    const std::string name = p.filename().string();
    return !name.empty() && name.front() != '.' && name != "cache_version" && name != "blurhashes.json" &&
           !is_queue_file(p);
}

// The extension rule of the thumbnail count: exactly "jpg" after the last dot, none for ".x".
bool counts_as_jpg(const fs::path& p) {
    const std::string name = p.filename().string();
    const auto dot = name.rfind('.');
    return dot != std::string::npos && dot != 0 && name.substr(dot + 1) == "jpg";
}

}  // namespace

// For 30,000 photos this is 60,000 + 6,000 = 66,000. For 10,000 it would be 22,000, so the floor
// of 50,000 applies. The division drops any remainder.
std::uint64_t thumbnail_disk_limit(std::uint64_t x) { return std::max(kMinThumbnailLimit, 2 * x + x / 5); }

void set_photo_total_source(std::function<std::uint64_t()> source) {
    std::lock_guard lock(g_total_mutex);
    g_photo_total = std::move(source);
}

std::uint64_t cleanup_thumbnail_dir(const fs::path& dir, std::uint64_t limit) {
    std::error_code ec;
    if (!fs::exists(dir, ec)) return 0;
    std::vector<std::pair<fs::file_time_type, fs::path>> entries;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (!counts_as_jpg(it->path())) continue;
        std::error_code te;
        const auto t = it->last_write_time(te);
        // An entry whose time cannot be read is left out of both the total and the deletions,
        // since its age is unknown.
        if (!te) entries.emplace_back(t, it->path());
    }
    const std::uint64_t total = entries.size();
    if (total <= limit) return 0;
    // Pairs compare by time first, which puts the oldest files in front; equal times fall back to
    // path order.
    std::sort(entries.begin(), entries.end());
    // The early return above keeps the subtraction from wrapping. With 70,500 files and a limit of
    // 50,000 the excess is 20,500, so this run deletes at most 20,000 and leaves the rest to a
    // later one.
    const std::size_t n = std::min<std::uint64_t>(total - limit, kMaxCleanupDeletions);
    std::uint64_t purged = 0;
    for (std::size_t i = 0; i < n; ++i) {
        std::error_code re;
        if (fs::remove(entries[i].second, re) && !re) ++purged;
    }
    log::info(kLog, "[Thumbnail] Disk cache cleanup: total={}, max={}, purged={}, remaining={}", total, limit, purged,
              total - purged);
    return purged;
}

void cleanup_thumbnail_disk_cache() {
    {
        // Before the application installed its photo total there is no library to bound.
        std::lock_guard lock(g_total_mutex);
        if (!g_photo_total) return;
    }
    core::enter_background_mode();
    cleanup_thumbnail_dir(thumbnail_layout().dir(), thumbnail_disk_limit(photo_total()));
}

void enforce_thumbnail_disk_limit(std::uint64_t count) {
    if (count <= thumbnail_disk_limit(photo_total())) return;
    {
        std::lock_guard lock(g_cleanup_mutex);
        const auto now = std::chrono::steady_clock::now();
        if (g_cleanup_last_run && now - *g_cleanup_last_run < kCleanupInterval) return;
        // Recorded under the lock and before the thread starts, so of several callers arriving
        // together only one starts a clean-up.
        g_cleanup_last_run = now;
    }
    log::warn(kLog, "[Thumbnail] 缓存文件数 {} 超过动态上限，后台清理（节流间隔 {}s）", count, 600);
    std::thread([] { cleanup_thumbnail_disk_cache(); }).detach();
}

// Blocks until the workers are done. They hold references to the locals here, so the joins must
// come before the return.
std::uint64_t delete_files_parallel(std::vector<fs::path> files) {
    if (files.empty()) return 0;
    std::mutex list_mutex;
    std::atomic<std::uint64_t> deleted{0};
    std::vector<std::thread> workers;
    for (unsigned i = 0; i < kDeleteWorkers; ++i) {
        workers.emplace_back([&] {
            core::enter_background_mode();
            for (;;) {
                fs::path next;
                {
                    // The lock covers only taking a path from the back of the list; the deletion
                    // runs outside it, so the workers can delete side by side.
                    std::lock_guard lock(list_mutex);
                    if (files.empty()) return;
                    next = std::move(files.back());
                    files.pop_back();
                }
                // Lowers the counter once for each path taken, whether or not its deletion
                // succeeds. A failed exchange reloads left, and the loop stops at 0, so the
                // unsigned value cannot wrap when no purge has set it.
                for (auto left = g_purge_remaining.load(); left > 0;)
                    if (g_purge_remaining.compare_exchange_weak(left, left - 1)) break;
                std::error_code ec;
                // A file that is already gone gives false without an error: it is neither counted
                // nor logged.
                if (fs::remove(next, ec) && !ec) {
                    ++deleted;
                } else if (ec) {
                    log::warn(kLog, "[ThumbnailCache] 删除缓存文件失败 {}: {}", next.string(), ec.message());
                }
            }
        });
    }
    for (auto& w : workers) w.join();
    return deleted.load();
}

namespace {

void purge_trash_folder(const fs::path& trash, std::function<void()> finished) {
    core::enter_background_mode();
    std::vector<fs::path> files;
    std::error_code ec;
    for (fs::directory_iterator it(trash, ec), end; !ec && it != end; it.increment(ec)) {
        // Kept out of the parallel list and the count of remaining files; these are removed by
        // name further down.
        if (is_queue_file(it->path())) continue;
        std::error_code de;
        if (it->is_directory(de)) {
            fs::remove_all(it->path(), de);
        } else {
            files.push_back(it->path());
        }
    }
    delete_files_parallel(std::move(files));
    for (const char* suffix : {"", "-wal", "-shm"}) {
        std::error_code re;
        fs::remove(trash / fmt::format("tasks.db{}", suffix), re);
    }
    std::error_code re;
    // fs::remove deletes a folder only when it is empty, so this has to follow all the other
    // deletions. Whatever is left keeps its "thumbnails_old_" name, which prepare_thumbnail_dir
    // looks for at the next start.
    fs::remove(trash, re);
    // Reset before the callback, so that a callback asking for the purge state finds this purge
    // finished.
    g_purging = false;
    g_purge_remaining = 0;
    log::info(kLog, "[ThumbnailCache] 后台垃圾目录清理完成: {}", trash.string());
    if (finished) finished();
}

void start_trash_purge(const fs::path& trash, std::function<void()> finished) {
    std::uint64_t n = 0;
    std::error_code ec;
    for (fs::directory_iterator it(trash, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code de;
        const bool dir = it->is_directory(de);
        if (!de && !dir && !is_queue_file(it->path())) ++n;
    }
    // Both values are set before the thread exists. The caller can thus read the purge state as
    // soon as the clear returns, and the workers find the full count to lower.
    g_purging = true;
    g_purge_remaining = n;
    std::thread([trash, finished = std::move(finished)]() mutable { purge_trash_folder(trash, std::move(finished)); })
        .detach();
}

}  // namespace

std::uint64_t clear_thumbnail_files(const fs::path& dir, std::function<void()> purge_finished) {
    // Emptied first, since the remembered paths point at files that are about to move or vanish.
    thumb_path_cache().lock()->clear();
    blurhash_cache().clear();
    std::uint64_t count = 0;
    std::error_code ec;
    if (fs::exists(dir, ec)) {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
        // A sibling of the folder, so the rename normally stays on one file system and moves no
        // file data. The prefix must match the one prepare_thumbnail_dir scans for.
        const fs::path trash = dir.parent_path() / fmt::format("thumbnails_old_{}", ms);
        std::error_code mv;
        fs::rename(dir, trash, mv);
        if (!mv) {
            std::error_code ignored;
            // The new folder gets its marker at once; without it the next start would treat the
            // folder as old format and purge it.
            fs::create_directories(dir, ignored);
            (void)platform::write_file_atomic(dir / "cache_version", "v3");
            // Counts folders and the marker as well, unlike the purge counter, which takes files
            // only. Three images, the marker and one subfolder return 5 here, while
            // g_purge_remaining starts at 4.
            for (fs::directory_iterator it(trash, ignored), end; !ignored && it != end; it.increment(ignored))
                if (!is_queue_file(it->path())) ++count;
            start_trash_purge(trash, std::move(purge_finished));
        } else {
            log::warn(kLog, "[ThumbnailCache] Rename 快路径失败({})，退回逐文件并行删除", mv.message());
            std::vector<fs::path> files;
            std::error_code le;
            for (fs::directory_iterator it(dir, le), end; !le && it != end; it.increment(le)) {
                const std::string name = it->path().filename().string();
                // The folder stays in use on this path, so its marker has to survive.
                if (name == "cache_version" || is_queue_file(it->path())) continue;
                std::error_code de;
                if (fs::is_directory(it->path(), de)) {
                    fs::remove_all(it->path(), de);
                } else {
                    files.push_back(it->path());
                }
            }
            // Waits for the deletions, unlike the rename path. Subfolders removed above are not
            // part of this number.
            count = delete_files_parallel(std::move(files));
        }
    }
    log::info(kLog, "[ThumbnailCache] Cleared {} items", count);
    return count;
}

bool thumbnail_purge_running() { return g_purging.load(); }

ThumbnailCacheStats thumbnail_cache_stats(const fs::path& dir) {
    ThumbnailCacheStats s;
    s.purging = g_purging.load();
    s.purge_remaining = g_purge_remaining.load();
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code de;
        const auto st = it->status(de);
        // An entry that disappears between the listing and these reads gives an error and is
        // skipped, so the count and the bytes cover the same files.
        if (de || fs::is_directory(st) || !is_cached_image(it->path())) continue;
        const auto size = it->file_size(de);
        if (de) continue;
        ++s.count;
        s.size_bytes += size;
    }
    return s;
}

}  // namespace qm::media
