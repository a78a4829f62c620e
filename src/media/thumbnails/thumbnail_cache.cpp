/*
 * Names a photo's thumbnail files, judges whether one is usable, and readies the folder that holds
 * them. ThumbnailLayout builds file paths from thumbnail_key without touching the disk. The first
 * call of thumbnail_layout() runs prepare_thumbnail_dir, which leaves the slow deletions to
 * detached threads. The validity checks share one byte test, to which thumbnail_is_current adds a
 * comparison of file times. Folder scans take error codes, so an unreadable folder ends the loop
 * with what was counted so far.
 */
#include "media/thumbnails/thumbnail_cache.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>

#include "core/log/logger.hpp"
#include "media/thumbnails/blurhash_cache.hpp"
#include "core/md5.hpp"
#include "platform/data_dirs.hpp"
#include "platform/file_io.hpp"

namespace qm::media {

namespace {

constexpr std::string_view kLog = "quillmere_lib::media::thumbnail";
// Must agree with the "v3" prefix that the layout writes and the purge spares, and with the marker
// text clear_thumbnail_files writes into a fresh folder.
constexpr std::string_view kMarker = "v3";

// Lets a marker that gained a line end still match: "v3\r\n" has b = 0 and e = 1, giving "v3".
// Blank text gives an empty string.
std::string trim_line(std::string s) {
    const auto b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return {};
    const auto e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

}  // namespace

// Works on the text alone, so two spellings of the same path get different keys and separate
// files.
std::string thumbnail_key(std::string_view photo_path) { return core::md5_hex(photo_path).substr(0, 12); }

// prefix_ reads dir_ after the move, which works because dir_ is declared first and so initialised
// first.
ThumbnailLayout::ThumbnailLayout(fs::path dir) : dir_(std::move(dir)), prefix_(dir_.string() + "/") {}

std::string ThumbnailLayout::thumbnail_path_for(std::string_view photo) const {
    return prefix_ + "v3_" + thumbnail_key(photo) + ".jpg";
}
std::string ThumbnailLayout::tiny_thumbnail_path_for(std::string_view photo) const {
    return prefix_ + "v3_" + thumbnail_key(photo) + "_tiny.jpg";
}
// Has no "v3" at the start, which is how purge_old_format_thumbnails tells these files apart.
std::string ThumbnailLayout::legacy_thumbnail_path_for(std::string_view photo) const {
    return prefix_ + thumbnail_key(photo) + ".webp";
}

std::size_t purge_old_format_thumbnails(const fs::path& dir) {
    std::size_t removed = 0;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.starts_with("v3") || name == "cache_version") continue;
        std::error_code rm;
        // The folder test comes first because fs::remove would also delete an empty folder. A file
        // that is already gone returns false and is not counted.
        if (!it->is_directory(rm) && fs::remove(it->path(), rm) && !rm) ++removed;
    }
    if (removed > 0)
        log::info(kLog, "[Thumbnail] 清理 v2 旧缓存文件 {} 个（WIC 方向烘焙修复，将自动重新生成）", removed);
    return removed;
}

std::size_t remove_abandoned_temp_files(const fs::path& dir) {
    // A writer fills its temp file and renames it in one go; ten minutes is far beyond that.
    constexpr auto kAbandoned = std::chrono::minutes(10);
    // Taken from the file clock, the one last_write_time uses, so that the two can be subtracted.
    const auto now = fs::file_time_type::clock::now();
    std::size_t removed = 0;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!name.starts_with('.') || name.find(".tmp-") == std::string::npos) continue;
        std::error_code te;
        const auto written = it->last_write_time(te);
        // The error test must come before the subtraction, since a failed read yields no usable
        // time. A file written nine minutes ago stays, and so does one dated in the future, whose
        // age is negative.
        if (te || now - written < kAbandoned || !it->is_regular_file(te)) continue;
        if (fs::remove(it->path(), te) && !te) ++removed;
    }
    return removed;
}

// Runs before the layout is handed out. It works on the folder it is given and must not call
// thumbnail_layout(), whose static is still being initialised at that point.
void prepare_thumbnail_dir(const fs::path& dir, BlurhashCache& blurhashes) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    const fs::path parent = dir.parent_path();
    for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
        if (!it->path().filename().string().starts_with("thumbnails_old_")) continue;
        // The path is copied into the thread, because the detached deletion can outlive both the
        // iterator and this call.
        std::thread([p = it->path()] {
            std::error_code e;
            fs::remove_all(p, e);
        }).detach();
    }
    auto marker = platform::read_file(dir / "cache_version");
    // A missing or unreadable marker is treated like a different one: the folder counts as old
    // format.
    if (marker && trim_line(*marker) == kMarker) {
        (void)blurhashes.load();
        std::thread([dir] { remove_abandoned_temp_files(dir); }).detach();
    } else {
        // The saved BlurHashes are dropped along with the old images, and this branch does not
        // call load().
        fs::remove(dir / "blurhashes.json", ec);
        (void)platform::write_file_atomic(dir / "cache_version", kMarker);
        std::thread([dir] { purge_old_format_thumbnails(dir); }).detach();
    }
    log::info(kLog, "[Thumbnail] THUMBNAIL_DIR = {}", dir.string());
}

const ThumbnailLayout& thumbnail_layout() {
    // A function-local static: concurrent first callers wait until the one preparation has
    // finished.
    static const ThumbnailLayout layout = [] {
        ThumbnailLayout l(platform::config_dir() / "thumbnails");
        prepare_thumbnail_dir(l.dir(), blurhash_cache());
        return l;
    }();
    return layout;
}

bool thumbnail_bytes_are_valid(std::span<const std::uint8_t> head) {
    // Four bytes cover the JPEG test and text(0). text(8) reads up to byte 12, so the size check
    // before it has to stay in front.
    if (head.size() < 4) return false;
    if (head[0] == 0xFF && head[1] == 0xD8 && head[2] == 0xFF) return true;
    const auto text = [&](std::size_t at) { return std::string_view(reinterpret_cast<const char*>(head.data()) + at, 4); };
    return text(0) == "RIFF" && head.size() >= 12 && text(8) == "WEBP";
}

bool thumbnail_file_is_valid(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::uint8_t head[12];
    if (!in) return false;
    in.read(reinterpret_cast<char*>(head), sizeof head);
    // A short file sets the stream's fail state but gcount still tells the bytes read: 5 for a
    // five-byte file, 0 for an empty one, which is then rejected.
    return thumbnail_bytes_are_valid(std::span<const std::uint8_t>(head, static_cast<std::size_t>(in.gcount())));
}

bool thumbnail_is_current(std::span<const std::uint8_t> thumbnail_head, const struct stat* thumbnail,
                          const struct stat* photo) {
    if (!thumbnail_bytes_are_valid(thumbnail_head)) return false;
    if (photo == nullptr || thumbnail == nullptr) return true;
    // Whole nanoseconds make the times comparable as single integers: 2 s and 5 ns become
    // 2,000,000,005.
    const auto ns = [](const timespec& t) { return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; };
    // The status-change time moves too when another file is moved or copied over the photo
    // keeping its own, older, modification time.
    const std::int64_t changed = std::max(ns(photo->st_mtim), ns(photo->st_ctim));
    timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    if (changed > ns(now)) return true;
    // Equal times count as current. With the photo changed at 100, a thumbnail written at 100
    // passes and one written at 99 does not.
    return ns(thumbnail->st_mtim) >= changed;
}

bool thumbnail_is_current(const fs::path& thumbnail, const fs::path& photo) {
    std::uint8_t head[12];
    std::size_t got = 0;
    {
        std::ifstream in(thumbnail, std::ios::binary);
        if (!in) return false;
        in.read(reinterpret_cast<char*>(head), sizeof head);
        got = static_cast<std::size_t>(in.gcount());
    }
    struct stat ph {}, th {};
    // A failed stat becomes a null pointer below, which the other overload answers with true once
    // the first bytes are valid.
    const bool photo_read = ::stat(photo.c_str(), &ph) == 0, thumbnail_read = ::stat(thumbnail.c_str(), &th) == 0;
    return thumbnail_is_current(std::span<const std::uint8_t>(head, got), thumbnail_read ? &th : nullptr,
                                photo_read ? &ph : nullptr);
}

// Gives one payload per photo in the given order, duplicates included. It does not look at the
// disk, so photos with a current thumbnail are not filtered out here.
std::vector<ThumbnailTaskPayload> thumbnail_payloads_for(const ThumbnailLayout& layout,
                                                         const std::vector<std::string>& photos) {
    std::vector<ThumbnailTaskPayload> out;
    out.reserve(photos.size());
    for (const auto& p : photos) out.push_back({p, layout.thumbnail_path_for(p), std::string(), std::nullopt});
    return out;
}

std::uint64_t count_thumbnail_files(const fs::path& dir) {
    std::uint64_t n = 0;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        const auto dot = name.rfind('.');
        // A dot at position 0 marks a hidden name, not an extension, so ".jpg" is skipped. "a.JPG"
        // fails the next test, which is case-sensitive.
        if (dot == std::string::npos || dot == 0) continue;
        if (name.substr(dot + 1) != "jpg" || name.ends_with("_tiny.jpg")) continue;
        ++n;
    }
    return n;
}

ThumbPathCache& thumb_path_cache() {
    static ThumbPathCache cache(std::size_t{20'000});
    return cache;
}

}  // namespace qm::media
