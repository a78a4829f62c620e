/*
 * Answers a request for a photo with a path to show: the photo itself, a cached JPEG, or a JPEG
 * made on the spot. A request first tries the direct pass, then the cache, and only then takes the
 * photo's slot, where one caller generates while others wait and look in the cache again.
 * Generation queues at a gate, reads the file, decodes, resizes, encodes and writes, in that
 * order. The slot map and both gates are shared by the whole process; the map's mutex and a slot's
 * mutex are never held together.
 */
#include "media/previews/display_preview.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "core/log/logger.hpp"
#include "media/decode/drive_io.hpp"
#include "media/decode/photo_file.hpp"
#include "media/decode/image_decoder.hpp"
#include "media/decode/jpeg_encoder.hpp"
#include "media/decode/resampler.hpp"
#include "media/thumbnails/thumbnail_task.hpp"

namespace qm::media {

namespace {

constexpr std::string_view kLog = "quillmere_lib::media::preview";
// Both limits must hold for the direct pass. At 8192 pixels wide, 2441 rows (19,996,672 pixels)
// still pass and 2442 (20,004,864) do not.
constexpr std::uint32_t kDirectMaxSide = 8'192;
constexpr std::uint64_t kDirectMaxPixels = 20'000'000;

// The mutex guards the flag, and waiters sleep on cv until it is false. A slot belongs to a photo,
// not to a size, so requests for two sizes that share it take turns.
struct Slot {
    std::mutex mutex;
    std::condition_variable cv;
    bool generating = false;
};

std::mutex g_inflight_mutex;
std::map<std::string, std::shared_ptr<Slot>> g_inflight;  // PREVIEW_INFLIGHT
std::atomic<std::uint64_t> g_generated{0};                  // PREVIEWS_GENERATED

// Lookup and creation happen under one lock, so callers arriving together get the same slot.
std::shared_ptr<Slot> inflight_preview_entry(const std::string& photo) {
    std::lock_guard lock(g_inflight_mutex);
    auto& slot = g_inflight[photo];
    if (!slot) slot = std::make_shared<Slot>();
    return slot;
}

// Only the map entry goes: callers still waiting keep the slot alive through their own shared_ptr,
// and a later request starts with a fresh one.
void release_inflight_preview(const std::string& photo) {
    std::lock_guard lock(g_inflight_mutex);
    g_inflight.erase(photo);
}

class CountingGate {
public:
    explicit CountingGate(unsigned limit) : limit_(limit) {}
    void enter() {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return count_ < limit_; });
        ++count_;
    }
    void leave() {
        {
            std::lock_guard lock(mutex_);
            // The check keeps an unmatched leave from wrapping the unsigned count, after which
            // enter would block.
            if (count_ > 0) --count_;
        }
        cv_.notify_one();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    unsigned count_ = 0;
    unsigned limit_;
};

// With separate gates, queued background previews cannot take a foreground place.
CountingGate& foreground_gate() {
    static CountingGate gate(2);
    return gate;
}
CountingGate& background_gate() {
    static CountingGate gate(1);
    return gate;
}

// A mismatched name, an unreadable header, a zero side or an excess size gives nothing, which
// sends the photo on to the preview path.
std::optional<ImageSize> direct_pass_size(const std::string& photo) {
    if (!is_directly_displayable(photo)) return std::nullopt;
    auto size = image_header_size(photo);
    if (!size) return std::nullopt;
    const auto [w, h] = *size;
    if (w == 0 || h == 0 || std::max(w, h) > kDirectMaxSide || std::uint64_t{w} * h > kDirectMaxPixels)
        return std::nullopt;
    return ImageSize{w, h};
}

PreviewImage the_photo(const std::string& photo) { return PreviewImage{photo, false}; }

using Millis = std::chrono::milliseconds;
Millis since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<Millis>(std::chrono::steady_clock::now() - t);
}

Result<std::vector<std::uint8_t>> read_photo_bytes(const std::string& photo) {
    std::ifstream in(photo, std::ios::binary);
    if (!in) return fail("preview read: {}", std::strerror(errno));
    std::vector<std::uint8_t> bytes(std::istreambuf_iterator<char>(in), (std::istreambuf_iterator<char>()));
    if (in.bad()) return fail("preview read: {}", std::strerror(errno));
    return bytes;
}

// The photo's size, width then height as shown: a JPEG's frame states it before the
// orientation, so it is turned like the decoded pixels; else the decode's own.
template <class Frame>
std::pair<std::uint32_t, std::uint32_t> own_size(const DecodedRgb& decoded, const std::optional<Frame>& frame) {
    const std::uint32_t w = decoded.width, h = decoded.height;
    if (!frame) return {w, h};
    // If only one of the two is landscape, the orientation turned the picture: a 4000x3000 frame
    // with a 1500x2000 decode gives 3000x4000. A square decode tells nothing about a turn, so the
    // frame's order stays.
    const bool swapped = (frame->width > frame->height) != (w > h) && w != h;
    return swapped ? std::pair{frame->height, frame->width} : std::pair{frame->width, frame->height};
}

// Answers with the photo itself, as a success, when its time cannot be read or the encode or write
// fails; read, decode and resize failures are errors.
Result<PreviewImage> generate_preview(const std::string& photo, std::uint32_t size, bool background,
                                      const PreviewCache& cache, const std::function<void()>& trim) {
    if (direct_pass_size(photo)) return the_photo(photo);
    std::optional<DriveGates::ForegroundPreview> foreground;
    // Set before queueing at the gate, so a foreground request counts while it still waits, and
    // held until the function returns.
    if (!background) foreground.emplace(drive_gates().begin_foreground_preview());
    const auto t0 = std::chrono::steady_clock::now();
    CountingGate& gate = background ? background_gate() : foreground_gate();
    gate.enter();
    struct Leave {
        CountingGate& g;
        ~Leave() { g.leave(); }
    } leave{gate};
    DrivePermit permit;
    // Asked for after the gate, so a background request still queued there holds no permit.
    if (background) permit = acquire_drive_io_permit(photo);
    const auto queued = since(t0);
    const auto t1 = std::chrono::steady_clock::now();

    if (auto guard = decode_guard_check(photo); !guard) return std::unexpected(guard.error());
    auto read = read_photo_bytes(photo);
    if (!read) return std::unexpected(read.error());
    std::vector<std::uint8_t> bytes = std::move(*read);
    // The file is in memory now, so the permit goes back before the decode and encode instead of
    // at the end.
    permit.release();
    const auto read_ms = since(t1);
    const auto t2 = std::chrono::steady_clock::now();
    // Only a JPEG is shrunk on load; its frame states the photo's own size.
    const bool is_jpeg = sniff_image_format(std::span(bytes).first(std::min<std::size_t>(12, bytes.size()))) == "jpeg";
    const auto frame = is_jpeg ? jpeg_frame_size(bytes) : std::nullopt;
    auto decoded = decode_image_bytes_at_least(bytes, photo, size, AlphaRule::onto_white);
    if (!decoded) return std::unexpected(decoded.error());
    bytes = {};
    const auto decode_ms = since(t2);
    // The photo's own size decides, not the shrunk decode.
    const auto [w, h] = own_size(*decoded, frame);
    const std::uint32_t longer = std::max(w, h);
    // A photo of moderate size the web view shows is answered as it is; one it cannot show gets
    // a JPEG at its own size, never enlarged.
    const bool displayable = is_directly_displayable(photo);
    // With size 3840 the slack reaches 3840 + 960 = 4800: a 4800x4500 JPEG has too many pixels for
    // the direct pass (21,600,000) but is still returned as it is here.
    if (longer <= size + size / 4 && displayable) return the_photo(photo);
    DecodedRgb out;
    // Resampling is skipped only if the decode was not shrunk on load; otherwise the target comes
    // from the photo's own size, and min keeps it from growing.
    if (longer <= size && decoded->width == w && decoded->height == h) {
        out = std::move(*decoded);
    } else {
        auto target = fit_within(w, h, std::min(size, longer));
        if (!target) return fail("preview src image: {}", target.error().message);
        const PixelView src{decoded->pixels, decoded->width, decoded->height, 3};
        if (auto ok = check_source(src); !ok) return fail("preview src image: {}", ok.error().message);
        auto resized = resize_rgb(*decoded, target->width, target->height, kCatmullRom);
        if (!resized) return fail("preview resize: {}", resized.error().message);
        out = std::move(*resized);
        decoded = {};
    }
    const auto mtime = source_mtime_secs(photo);
    if (!mtime) {
        log::warn(kLog, "[Preview] source mtime unavailable, skip preview: {}", photo);
        return the_photo(photo);
    }
    const std::string path = cache.preview_path_for(photo, *mtime, size);
    auto jpeg = encode_jpeg(out, kPreviewQuality);
    Result<void> written = jpeg ? write_file_replacing(path, *jpeg)
                                : Result<void>(fail("preview jpeg encode: {}", jpeg.error().message));
    if (!written) {
        log::warn(kLog, "[Preview] encode failed, falling back to original: {} ({})", photo, written.error().message);
        return the_photo(photo);
    }
    const auto total_ms = since(t1);
    struct stat st {};
    const std::uint64_t kb = ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) >> 10 : 0;
    // The total leaves out the queue wait, and the last figure is the remainder: 900 ms with 200
    // reading and 500 decoding leaves 200 for resizing, encoding and writing.
    log::info(kLog, "[Preview] generated \"{}\" ({}x{} -> {}x{}, {}KB) 排队{}ms | 生成{}ms = 读盘{} + 解码{} + 缩放编码{}",
              photo, w, h, out.width, out.height, kb, queued.count(), total_ms.count(), read_ms.count(),
              decode_ms.count(), (total_ms - read_ms - decode_ms).count());
    // fetch_add gives the count before this preview, so 0, 16 and 32 start a trim: the 1st, 17th
    // and 33rd previews.
    if (g_generated.fetch_add(1) % 16 == 0 && trim) trim();
    return PreviewImage{path, true};
}

}  // namespace

// A missing target and 0 both give 2560. The bounds are inclusive: 2048 gives 1920 and 2049 gives
// 2560, 3200 gives 2560 and 3201 gives 3840.
std::uint32_t preview_size_for(std::optional<std::uint32_t> target_px) {
    const std::uint32_t t = target_px.value_or(0);
    if (t == 0) return 2560;
    if (t <= 2048) return 1920;
    if (t <= 3200) return 2560;
    return 3840;
}

bool is_directly_displayable(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return false;
    std::array<std::uint8_t, 12> head{};
    in.read(reinterpret_cast<char*>(head.data()), head.size());
    // A file shorter than 12 bytes passes on only the bytes read, not the zero padding behind
    // them.
    const auto n = static_cast<std::size_t>(in.gcount());
    const auto format = sniff_image_format(std::span<const std::uint8_t>(head.data(), n));
    // The asset server types a file by its name: a PNG named ".jpg" would go out as image/jpeg.
    // Only bytes of a format the web view shows, under a name that says that format, pass.
    std::string ext = file.extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    static constexpr std::pair<std::string_view, std::string_view> kNamed[] = {
        {".jpg", "jpeg"}, {".jpeg", "jpeg"}, {".png", "png"}, {".gif", "gif"}, {".webp", "webp"}, {".bmp", "bmp"}};
    return std::any_of(std::begin(kNamed), std::end(kNamed),
                       [&](const auto& named) { return named.first == ext && named.second == format; });
}

Result<PreviewImage> resolve_preview(const std::string& photo, bool background, std::optional<std::uint32_t> target_px,
                                     const PreviewCache& cache, const std::function<void()>& trim) {
    struct stat st {};
    if (::stat(photo.c_str(), &st) != 0) return fail(ErrorCode::not_found, "original not found");
    if (auto size = direct_pass_size(photo)) {
        if (!background)
            log::info(kLog, "[Preview] direct-pass original ({}x{}, {:.1f}MP): {}", size->width, size->height,
                      static_cast<double>(size->width) * size->height / 1'000'000.0, photo);
        return the_photo(photo);
    }
    const std::uint32_t size = preview_size_for(target_px);
    if (auto cached = cache.find_cached_preview(photo, size)) return PreviewImage{*cached, true};
    auto slot = inflight_preview_entry(photo);
    std::unique_lock lock(slot->mutex);
    for (;;) {
        if (slot->generating) {
            // The other run may have made another size, failed or answered with the photo itself.
            // The lookup then misses, and the loop goes round so that this caller, or another
            // waiter that locks first, generates.
            slot->cv.wait(lock, [&] { return !slot->generating; });
            lock.unlock();
            if (auto cached = cache.find_cached_preview(photo, size)) {
                release_inflight_preview(photo);
                return PreviewImage{*cached, true};
            }
            lock.lock();
            continue;
        }
        // A run can finish between the lookup above and taking this lock, so the cache is asked
        // again before generating.
        if (auto cached = cache.find_cached_preview(photo, size)) {
            lock.unlock();
            release_inflight_preview(photo);
            return PreviewImage{*cached, true};
        }
        // Set under the lock, which is then dropped: arrivals can see the flag and wait while the
        // slow work runs without the mutex.
        slot->generating = true;
        lock.unlock();
        Result<PreviewImage> answer = generate_preview(photo, size, background, cache, trim);
        {
            std::lock_guard relock(slot->mutex);
            // Cleared under the mutex before notify_all, so a waiter between its test and its
            // sleep cannot miss the change.
            slot->generating = false;
        }
        slot->cv.notify_all();
        release_inflight_preview(photo);
        return answer;
    }
}

Result<PreviewImage> resolve_preview(const std::string& photo, bool background, std::optional<std::uint32_t> target_px) {
    return resolve_preview(photo, background, target_px, preview_cache(), trigger_preview_cache_trim);
}

std::uint64_t previews_generated() { return g_generated.load(); }

}  // namespace qm::media
