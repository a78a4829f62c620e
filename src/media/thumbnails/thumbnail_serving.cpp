/*
 * Turns photo paths into paths of ready thumbnails, and into BlurHashes, making what is missing. A
 * request tries the path cache first, then the thumbnail folder, and only then generates, holding
 * a governor permit in the two image commands. Finished thumbnails go back into the path cache, so
 * the next request ends at the first step. Missing BlurHashes are computed on detached threads
 * that share a set of pending paths and a run counter under one mutex. Shutdown uses that counter
 * to wait for them.
 */
#include "media/thumbnails/thumbnail_serving.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "core/governor/governor.hpp"
#include "core/log/logger.hpp"
#include "core/shared_state.hpp"
#include "core/ui_events.hpp"
#include "core/written_event.hpp"
#include "media/thumbnails/blurhash.hpp"
#include "media/thumbnails/blurhash_cache.hpp"
#include "core/governor/governor_permit.hpp"
#include "media/decode/checkerboard.hpp"
#include "media/decode/image_decoder.hpp"
#include "media/thumbnails/thumbnail_cache.hpp"
#include "media/thumbnails/thumbnail_task.hpp"
#include "records/blurhash_ready.hpp"

namespace qm::media {

namespace {

constexpr std::string_view kLog = "quillmere_lib::media::thumbnail";
constexpr std::size_t kBatchLimit = 200;

std::mutex g_pending_mutex;
// Paths claimed by a background run. A path stays here from the request that claimed it until that
// run ends, which keeps two runs from computing the same hash.
std::unordered_set<std::string> g_pending;
// Background runs are counted (under g_pending_mutex) so that shutdown can stop them and wait:
// a run still saving the cache while the process tears down its statics touches freed memory.
std::condition_variable g_runs_done;
std::size_t g_runs = 0;
std::atomic<bool> g_stopping{false};

bool blurhash_paused() {
    // A missing flag counts as not paused.
    auto flag = core::blurhash_paused();
    return flag && flag->with([](bool v) { return v; });
}

// The value is the thumbnail, or the photo itself when none could be made (that answer stands
// while it still looks like an image, so a broken photo is not decoded again at every look).
bool cached_value_usable(const std::string& photo, const std::string& value) {
    if (!value.ends_with(".jpg") && !value.ends_with(".webp")) return false;
    // A photo standing in for itself has no thumbnail date to compare, so it is only checked for
    // being a valid image; a real thumbnail must also be current for its photo.
    return value == photo ? thumbnail_file_is_valid(value) : thumbnail_is_current(value, photo);
}

std::optional<std::string> from_path_cache(const std::string& photo) {
    auto cache = thumb_path_cache().lock();
    auto v = cache->get(photo);
    // An unusable entry is treated as a miss and left in place; the next put for the same photo
    // replaces it.
    if (v && cached_value_usable(photo, *v)) return v;
    return std::nullopt;
}

void remove_quietly(const std::string& path) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
}

// A governor permit and the worker counts for the length of one request's generation.
class GenerationSlot {
public:
    GenerationSlot() {
        // The 300 ms wait comes before the permit is taken, so a request that is backing off does
        // not hold a permit others could use.
        if (core::governor().evaluate_load()) std::this_thread::sleep_for(std::chrono::milliseconds(300));
        core::acquire_governor_permit();
        // Counted only once the permit is held, so requests still waiting for one do not show up
        // as active workers.
        core::active_workers_add();
        thumbnail_workers_add();
    }
    ~GenerationSlot() {
        core::release_permit();
        core::active_workers_sub();
        thumbnail_workers_sub();
    }
    GenerationSlot(const GenerationSlot&) = delete;
    GenerationSlot& operator=(const GenerationSlot&) = delete;
};

std::string thumbnail_or_photo_path(const std::string& photo, bool announce) {
    core::pace_if_throttled();
    // The error is dropped here on purpose of the answer's shape: callers get a path in every
    // case, the photo's own when nothing could be made.
    auto made = ensure_thumbnail_ready(photo, announce);
    return made ? *made : photo;
}

void emit_blurhash_ready(std::vector<std::pair<std::string, std::string>>& batch, bool done, bool announce) {
    // Nothing is sent for an empty batch, even with `done` set, so a run that produced no hash
    // ends without an event.
    if (batch.empty()) return;
    BlurhashReady ready{{}, done};
    for (auto& [path, hash] : batch) ready.items.push_back({std::move(path), std::move(hash)});
    // The strings were moved out above; clearing makes the vector reusable and also keeps it from
    // growing when nothing is announced.
    batch.clear();
    if (announce) ui_events::emit_written("blurhash-ready", json::written(ready));
}

void generate_blurhashes(std::vector<std::string> paths, bool announce) {
    const auto start = std::chrono::steady_clock::now();
    std::size_t generated = 0, failed = 0;
    std::vector<std::pair<std::string, std::string>> batch;
    auto last_emit = std::chrono::steady_clock::now();
    for (const auto& p : paths) {
        // Stop and pause are looked at between photos only. Both leave by break, not return,
        // because the cleanup at the end must run for every started run.
        if (g_stopping) break;
        if (blurhash_paused()) {
            log::info(kLog, "[BlurHash] Generation paused, stopping after {} images", generated);
            break;
        }
        core::pace_if_throttled();
        if (core::user_recently_active()) std::this_thread::sleep_for(std::chrono::milliseconds(60));
        auto hash = compute_blurhash(p);
        if (hash) {
            ++generated;
            batch.emplace_back(p, std::move(*hash));
            // Groups hashes into one event per 150 ms or more. With hashes ready at 100, 160 and
            // 200 ms, the event at 160 ms carries two and the third goes out after the loop with
            // `done` true.
            if (std::chrono::steady_clock::now() - last_emit >= std::chrono::milliseconds(150)) {
                emit_blurhash_ready(batch, false, announce);
                last_emit = std::chrono::steady_clock::now();
            }
        } else {
            log::warn(kLog, "[BlurHash] generate failed for {}: {}", p, hash.error().message);
            ++failed;
        }
    }
    emit_blurhash_ready(batch, true, announce);
    // Saved before the run is counted off below, so a shutdown waiting for zero runs also waits
    // for this write.
    if (generated > 0) (void)blurhash_cache().save();
    log::info(kLog, "[BlurHash] Background generated {}/{} hashes in {}ms ({} errors)", generated, paths.size(),
              std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count(),
              failed);
    std::lock_guard lock(g_pending_mutex);
    // Releases every claimed path, including failed and unreached ones, so that a later request
    // can try them again.
    for (const auto& p : paths) g_pending.erase(p);
    --g_runs;
    g_runs_done.notify_all();
}

}  // namespace

Result<std::string> ensure_thumbnail_ready(const std::string& photo, bool announce) {
    const auto& layout = thumbnail_layout();
    const std::string thumb = layout.thumbnail_path_for(photo);
    if (auto hit = from_path_cache(photo)) return *hit;
    // Covers a thumbnail that is on disk but not in the path cache, for example one made before
    // this process started.
    if (thumbnail_is_current(thumb, photo)) {
        thumb_path_cache().lock()->put(photo, thumb);
        return thumb;
    }
    // The outdated files go first, so a failed generation leaves no old picture behind under
    // either name.
    remove_quietly(thumb);
    remove_quietly(layout.legacy_thumbnail_path_for(photo));
    // Passing true and the cache also stores the photo's BlurHash from the same decode where
    // possible, which can spare compute_blurhash a decode later. Without a given source size the
    // task uses the size on disk.
    auto out = run_thumbnail_task(photo, thumb, true, std::nullopt, blurhash_cache());
    if (!out) return std::unexpected(out.error());
    if (out->blur_score) {
        const std::pair<std::string, double> score{photo, *out->blur_score};
        // A score that cannot be stored is only logged; the thumbnail is already written and is
        // still answered.
        if (auto stored = store_blur_scores(std::span(&score, 1)); !stored)
            log::debug(kLog, "[Thumbnail] blur score not stored for {}: {}", photo, stored.error().message);
    }
    auto cache = thumb_path_cache().lock();
    cache->put(photo, thumb);
    if (announce) ui_events::emit("thumbnail-ready", {{"path", photo}, {"thumbnail", thumb}});
    return thumb;
}

std::map<std::string, std::string> get_images_batch(const std::vector<std::string>& paths, bool existing_only,
                                                    bool announce) {
    const auto& layout = thumbnail_layout();
    std::map<std::string, std::string> answer;
    std::vector<std::string> missing;
    // The limit counts positions, duplicates included: of 250 paths the last 50 are not looked at
    // and get no entry in the answer.
    for (std::size_t i = 0; i < std::min(paths.size(), kBatchLimit); ++i) {
        const std::string& photo = paths[i];
        if (answer.contains(photo)) continue;
        if (auto hit = from_path_cache(photo)) {
            answer[photo] = *hit;
            continue;
        }
        const std::string thumb = layout.thumbnail_path_for(photo);
        if (thumbnail_is_current(thumb, photo)) {
            thumb_path_cache().lock()->put(photo, thumb);
            answer[photo] = thumb;
            continue;
        }
        // In this mode photos without a current thumbnail are simply absent from the map. Leaving
        // before the removal also means that a lookup deletes nothing.
        if (existing_only) continue;
        remove_quietly(thumb);
        // The check at the top of the loop knows answered photos only, so repeats of a missing one
        // are caught here.
        if (std::find(missing.begin(), missing.end(), photo) == missing.end()) missing.push_back(photo);
    }
    if (missing.empty()) return answer;
    // One slot covers the whole list. It is taken after the early return, so a batch answered from
    // existing thumbnails neither waits nor uses a permit.
    GenerationSlot slot;
    for (const auto& photo : missing) {
        const std::string thumb = layout.thumbnail_path_for(photo);
        // Checked again because another request may have made the thumbnail while this one waited
        // for its permit or worked on earlier photos.
        std::string value = thumbnail_is_current(thumb, photo) ? thumb : thumbnail_or_photo_path(photo, announce);
        // The value may be the photo's own path; this is the entry that cached_value_usable tests
        // separately.
        thumb_path_cache().lock()->put(photo, value);
        answer[photo] = std::move(value);
    }
    return answer;
}

std::string get_image(const std::string& photo, bool announce) {
    const auto& layout = thumbnail_layout();
    const std::string thumb = layout.thumbnail_path_for(photo);
    if (auto hit = from_path_cache(photo)) return *hit;
    if (thumbnail_is_current(thumb, photo)) {
        thumb_path_cache().lock()->put(photo, thumb);
        return thumb;
    }
    remove_quietly(thumb);
    GenerationSlot slot;
    // Both lookups are repeated once the slot is held, since a parallel request for the same photo
    // may have finished during the wait.
    if (auto hit = from_path_cache(photo)) return *hit;
    if (thumbnail_is_current(thumb, photo)) {
        thumb_path_cache().lock()->put(photo, thumb);
        return thumb;
    }
    remove_quietly(thumb);
    return thumbnail_or_photo_path(photo, announce);
}

Result<std::string> get_tiny_image(const std::string& photo) {
    const std::string tiny = thumbnail_layout().tiny_thumbnail_path_for(photo);
    if (thumbnail_is_current(tiny, photo)) return tiny;
    remove_quietly(tiny);
    // The guard runs before the file is read into memory, so a refused photo costs no full read.
    if (auto guard = decode_guard_check(photo); !guard) return std::unexpected(guard.error());
    std::ifstream in(photo, std::ios::binary);
    if (!in) return fail("{}", std::strerror(errno));
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Taking the first 12 bytes of a shorter span would be undefined, hence the min: a 5-byte file
    // is sniffed by its 5 bytes.
    if (sniff_image_format(std::span(bytes).first(std::min<std::size_t>(12, bytes.size()))) != "jpeg")
        return fail("Failed to get image info");
    // 32 × 32 pixels need no full-size decode: libjpeg scales while decoding.
    auto decoded = decode_image_bytes_at_least(bytes, photo, 32, AlphaRule::onto_white);
    if (!decoded) return fail("jpeg decoder: {}", decoded.error().message);
    // Both sides become 32 whatever the photo's shape, so a 4000x3000 photo is squeezed into a
    // square.
    auto small = resize_rgb(*decoded, 32, 32);
    if (!small) return std::unexpected(small.error());
    // The writer creates the folder if needed and renames a finished temporary file into place, so
    // readers do not meet a half-written image.
    if (auto w = write_rgb_jpeg(*small, tiny, 80); !w) return std::unexpected(w.error());
    return tiny;
}

Result<std::string> compute_blurhash(const std::string& photo) {
    if (auto hit = blurhash_cache().get(photo)) return *hit;
    std::error_code ec;
    if (!std::filesystem::exists(photo, ec)) return fail("文件不存在");
    const auto size = std::filesystem::file_size(photo, ec);
    if (ec) return fail("读取文件元数据失败: {}", ec.message());
    if (size == 0) return fail("文件为空 (0 字节)");
    const std::string thumb = thumbnail_layout().thumbnail_path_for(photo);
    auto read_all = [](const std::string& file) -> Result<std::vector<std::uint8_t>> {
        std::ifstream in(file, std::ios::binary);
        if (!in) return fail("读取文件失败: {}", std::strerror(errno));
        return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    // A current thumbnail is preferred because it is far smaller to read and decode than the
    // photo.
    auto bytes = read_all(thumbnail_is_current(thumb, photo) ? thumb : photo);
    // A thumbnail drawn on the checkerboard would colour the placeholder with the board.
    if (bytes && jpeg_shows_checkerboard(*bytes)) bytes = read_all(photo);
    if (!bytes) return std::unexpected(bytes.error());
    if (auto guard = decode_guard_check(photo); !guard) return std::unexpected(guard.error());
    auto decoded = decode_with_orientation(*bytes, AlphaRule::onto_white);
    if (!decoded) return fail("图像解码失败: {}", decoded.error().message);
    auto small = resize_rgb(*decoded, 32, 32);
    if (!small) return std::unexpected(small.error());
    // The encoder is told the side lengths separately from the pixels, so these two 32s must match
    // the resize above.
    auto hash = blurhash_encode(small->pixels, 32, 32, 3, 3, 2);
    if (!hash) return std::unexpected(hash.error());
    // Goes into the shared cache here; the save is called by generate_blurhashes after its loop
    // and by scheduler_shutdown.
    blurhash_cache().insert(photo, *hash);
    return hash;
}

std::map<std::string, std::string> get_blurhashes(const std::vector<std::string>& paths) {
    return blurhash_cache().lookup(paths);
}

std::map<std::string, std::string> ensure_blurhashes(const std::vector<std::string>& paths, bool announce) {
    auto answer = blurhash_cache().lookup(paths);
    std::vector<std::string> missing;
    {
        std::lock_guard lock(g_pending_mutex);
        // Read under the same mutex that guards the run count. A request either sees the stop or
        // has counted its run before the shutdown can check the counter.
        if (g_stopping) return answer;
        // The insert succeeds only for a path no run has claimed, which drops repeats in `paths`
        // as well as photos already being worked on; those arrive with the other run's events.
        for (const auto& p : paths)
            if (!answer.contains(p) && g_pending.insert(p).second) missing.push_back(p);
        // Counted before the thread starts, so a shutdown in between still waits for it.
        if (!missing.empty()) ++g_runs;
    }
    if (!missing.empty()) std::thread(generate_blurhashes, std::move(missing), announce).detach();
    return answer;
}

bool stop_blurhash_generation(std::chrono::milliseconds wait) {
    // Set before the lock is taken and not cleared again, so BlurHash runs stay off for the rest
    // of the process. The wait returns at once when no run is active, and false when one outlasts
    // `wait`.
    g_stopping = true;
    std::unique_lock lock(g_pending_mutex);
    return g_runs_done.wait_for(lock, wait, [] { return g_runs == 0; });
}

}  // namespace qm::media
