/*
 * Starts a generation run when enough of the library has no thumbnail, and stays on the calling
 * thread until that run ends. spawn_thumbnail_auto_fill posts the work to the blocking pool,
 * thumbnail_auto_fill binds the application's values into an AutoFillEnv, and IdleFillIn::attempt
 * goes through the refusals, reading the folder count and the photo total only after the switch,
 * the running check and the interval have passed.
 */
#include "service/thumbnails/thumbnail_auto_fill.hpp"

#include <cstdlib>

#include <boost/asio/post.hpp>

#include "bridge/watch_catalogue.hpp"
#include "bridge/watch_updates.hpp"
#include "core/log/logger.hpp"
#include "core/runtime.hpp"
#include "media/thumbnails/thumbnail_scheduler.hpp"
#include "platform/kernel_files.hpp"
#include "service/indexing/thumbnail_totals.hpp"

namespace qm::service {

namespace {

constexpr std::string_view kLog = "quillmere_lib::media::thumbnail";

// Lives in its own block inside attempt, so the flag falls on every way out of the run and before
// the outcome is logged.
struct ActiveFlag {
    ActiveFlag() { media::thumb_auto_fill_active().exchange(true); }
    ~ActiveFlag() { media::thumb_auto_fill_active().exchange(false); }
};

}  // namespace

bool parse_disable_thumb_backfill(std::optional<std::string_view> value) { return value && platform::trim_ascii(*value) == "1"; }

bool IdleFillIn::attempt(const AutoFillEnv& env) {
    if (env.disabled) {
        log::debug(kLog, "[Thumbnail] QUILLMERE_DISABLE_THUMB_BACKFILL=1，空闲自动补齐跳过");
        return false;
    }
    if (env.generation_running()) return false;
    {
        // The lock covers only the interval check and the stamp, so a second caller is turned away
        // at once instead of waiting for a whole run.
        std::lock_guard lock(mutex_);
        const auto now = env.now();
        if (last_try_ && now - *last_try_ < kAutoFillInterval) {
            log::debug(kLog, "[Thumbnail] 自动补齐跳过：距上次尝试不足 {}s", kAutoFillInterval.count());
            return false;
        }
        // Stamped before the counting: an attempt that then finds too small a gap still uses up
        // the interval, while one refused by the switch or a running generation does not.
        last_try_ = now;
    }
    const std::uint64_t count = env.count_thumbnails();
    const std::uint64_t total = env.photo_total();
    bridge::thumbnail_gen_state_totals(count, total);
    // Unsigned, so more files than photos must give 0 and not wrap. With 1000 photos, 951 files
    // leave a gap of 49 and nothing starts; 950 files leave 50 and the run goes ahead.
    const std::uint64_t gap = total > count ? total - count : 0;
    if (gap < kAutoFillGap) {
        log::debug(kLog, "[Thumbnail] 自动补齐跳过：照片总数={} 磁盘缩略图={} 缺口={}（阈值 {}）", total, count, gap,
                   kAutoFillGap);
        return false;
    }
    log::info(kLog, "[Thumbnail] 检测到 {}/{} 张照片缺少缩略图，开始空闲自动补齐", gap, total);
    Result<GenerationCounts> outcome;
    {
        ActiveFlag active;
        outcome = env.run_generation();
    }
    if (!outcome) log::warn(kLog, "[Thumbnail] 空闲自动补齐失败: {}", outcome.error().message);
    return true;
}

void thumbnail_auto_fill() {
    // Static because last_try_ has to outlive the call; a fresh instance each time would never
    // refuse for the interval.
    static IdleFillIn fill_in;
    const char* raw = std::getenv("QUILLMERE_DISABLE_THUMB_BACKFILL");
    AutoFillEnv env;
    env.disabled = parse_disable_thumb_backfill(raw ? std::optional<std::string_view>(raw) : std::nullopt);
    env.generation_running = [] { return bridge::thumbnail_gen_state_watch().get().running; };
    env.now = [] { return std::chrono::steady_clock::now(); };
    env.count_thumbnails = [] { return media::count_thumbnail_files(media::thumbnail_layout().dir()); };
    env.photo_total = disk_photo_total;
    env.run_generation = start_thumbnail_generation;
    fill_in.attempt(env);
}

void spawn_thumbnail_auto_fill() {
    // Checked before posting, because an attempt without a queue would stamp the interval and then
    // fail, holding back the next one for 600 seconds.
    if (!media::thumbnail_scheduler()) {
        log::warn(kLog, "[Thumbnail] 自动补齐跳过：全局 AppHandle 尚未就绪");
        return;
    }
    auto rt = core::start_process_runtime();
    if (!rt) return;
    boost::asio::post((*rt)->blocking(), [] { thumbnail_auto_fill(); });
}

}  // namespace qm::service
