// The batch side of thumbnail_task.hpp: the queue's "thumbnail" submissions and their executor,
// which runs each photo on a thread of its own so that one hanging decode cannot hold the batch;
// the counts of running batches and workers; and the one sink the blur scores leave through.
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "core/governor/governor.hpp"
#include "core/log/logger.hpp"
#include "media/thumbnails/blurhash_cache.hpp"
#include "media/thumbnails/thumbnail_task.hpp"

namespace qm::media {

namespace {

constexpr std::string_view kLog = "quillmere_lib::media::thumbnail_task";
constexpr std::uint64_t kUnknownSize = 4'194'304;
constexpr std::uint64_t kWritePerPhoto = 524'288;
// How often a batch waiting for its photo looks at a shutdown request.
constexpr std::chrono::milliseconds kStopLook{50};

std::atomic<std::uint64_t> g_batches{0};
std::atomic<std::uint64_t> g_workers{0};
// The sink is called outside the lock, so a slow store never holds back a new installation.
std::mutex g_sink_mutex;
std::shared_ptr<const BlurScoreSink> g_sink;

void saturating_dec(std::atomic<std::uint64_t>& v) {
    std::uint64_t cur = v.load();
    while (cur > 0 && !v.compare_exchange_weak(cur, cur - 1)) {}
}

// A running batch counts as an image worker, a thumbnail worker and a running batch.
struct BatchCounts {
    BatchCounts() {
        ++g_batches;
        ++g_workers;
        core::active_workers_add();
    }
    ~BatchCounts() {
        saturating_dec(g_batches);
        saturating_dec(g_workers);
        core::active_workers_sub();
    }
};

}  // namespace

void set_blur_score_sink(BlurScoreSink sink) {
    std::lock_guard lock(g_sink_mutex);
    g_sink = std::make_shared<const BlurScoreSink>(std::move(sink));
}

Result<void> store_blur_scores(std::span<const std::pair<std::string, double>> scores) {
    if (scores.empty()) return {};
    std::shared_ptr<const BlurScoreSink> sink;
    {
        std::lock_guard lock(g_sink_mutex);
        sink = g_sink;
    }
    if (!sink || !*sink) return fail("no blur score sink installed");
    return (*sink)(scores);
}

std::uint64_t thumbnail_batches_running() { return g_batches.load(); }
std::uint64_t thumbnail_workers() { return g_workers.load(); }
void thumbnail_workers_add() { ++g_workers; }
void thumbnail_workers_sub() { saturating_dec(g_workers); }

core::TaskSubmission build_thumbnail_batch_submission(std::string key, std::vector<ThumbnailTaskPayload> payloads,
                                                      std::string group) {
    std::uint64_t read = 0;
    for (auto& p : payloads) {
        if (!p.file_size) {
            std::error_code ec;
            const auto n = std::filesystem::file_size(p.image_path, ec);
            p.file_size = ec ? kUnknownSize : n;
        }
        read += *p.file_size;
    }
    core::TaskSubmission s;
    s.type = std::string(kThumbnailTaskType);
    s.label = key;
    s.key = std::move(key);
    s.class_word = group;
    s.group = std::move(group);
    s.expected_read_bytes = read;
    s.expected_write_bytes = payloads.size() * kWritePerPhoto;
    s.payload = thumbnail_batch_payload_text(ThumbnailBatchPayload{std::move(payloads)});
    return s;
}

Result<void> run_thumbnail_batch(core::TaskContext& context, const ThumbnailBatchHooks& hooks) {
    BatchCounts counts;
    if (hooks.wait_while_user_active) hooks.wait_while_user_active();
    if (context.payload().empty()) return fail("missing payload");
    auto batch = parse_thumbnail_batch_payload(context.payload());
    if (!batch) return std::unexpected(batch.error());
    BlurhashCache& cache = hooks.blurhashes ? *hooks.blurhashes : blurhash_cache();
    const std::size_t n = batch->images.size();
    log::debug(kLog, "[ThumbnailTask] Processing batch of {} images", n);
    std::uint64_t read = 0, written = 0;
    std::vector<std::pair<std::string, double>> scores;
    for (std::size_t i = 0; i < n; ++i) {
        // A shutdown ends the batch between photos; the queue runs it again later.
        if (context.stop_requested()) return fail("batch interrupted by shutdown");
        const ThumbnailTaskPayload& item = batch->images[i];
        context.report_progress(n ? static_cast<double>(i) / n : 0.0, fmt::format("processing {}/{}", i + 1, n));
        if (hooks.acquire_permit) hooks.acquire_permit();
        if (hooks.pace) hooks.pace();
        // The wait for the permit and the pacing may have outlasted a shutdown request.
        if (context.stop_requested()) {
            if (hooks.release_permit) hooks.release_permit();
            return fail("batch interrupted by shutdown");
        }
        // The job runs on its own thread so that one hanging decode cannot hold the batch, and
        // the batch stops waiting for it at a timeout or a shutdown. A job left behind owns all
        // it touches (its payload copy, its own BlurHash slot) apart from process-wide state,
        // which lives until the process ends; its hash reaches `cache` only through this thread.
        auto hash = std::make_shared<BlurhashCache>(std::filesystem::path(), 1);
        auto job = std::make_shared<std::packaged_task<Result<ThumbnailOutput>()>>([item, hash] {
            return run_thumbnail_task(item.image_path, item.thumb_path, item.blurhash_path.has_value(), item.file_size,
                                      *hash);
        });
        auto result = job->get_future();
        std::thread([job] { (*job)(); }).detach();
        const auto deadline = std::chrono::steady_clock::now() + hooks.item_timeout;
        std::future_status status = std::future_status::timeout;
        while (!context.stop_requested()) {
            const auto left = deadline - std::chrono::steady_clock::now();
            if (left <= std::chrono::steady_clock::duration::zero()) break;
            status = result.wait_for(std::min<std::chrono::steady_clock::duration>(left, kStopLook));
            if (status == std::future_status::ready) break;
        }
        if (status != std::future_status::ready && context.stop_requested()) {
            log::info(kLog, "[ThumbnailTask] Shutdown while processing {}, the batch runs again later", item.image_path);
            if (hooks.release_permit) hooks.release_permit();
            return fail("batch interrupted by shutdown");
        }
        if (status != std::future_status::ready) {
            log::warn(kLog, "[ThumbnailTask] Timeout (>60s) processing: {}, skipping", item.image_path);
        } else {
            try {
                auto out = result.get();
                if (auto h = hash->get(item.image_path)) cache.insert(item.image_path, std::move(*h));
                if (out) {
                    read += out->source_size;
                    written += out->thumbnail_size;
                    if (out->blur_score) scores.emplace_back(item.image_path, *out->blur_score);
                } else {
                    log::warn(kLog, "[ThumbnailTask] Failed: {} error={}", item.image_path, out.error().message);
                }
            } catch (const std::exception& e) {
                log::warn(kLog, "[ThumbnailTask] Task panic: {} error={}", item.image_path, e.what());
            }
        }
        if (hooks.release_permit) hooks.release_permit();
    }
    context.add_io(read, written);
    context.report_progress(1.0, fmt::format("batch done: {} images", n));
    if (!scores.empty()) {
        const Result<void> stored = hooks.store_blur_scores ? hooks.store_blur_scores(scores) : store_blur_scores(scores);
        if (!stored) log::warn(kLog, "[ThumbnailTask] blur score batch write failed: {}", stored.error().message);
    }
    log::debug(kLog, "[ThumbnailTask] Batch completed: {} images", n);
    return {};
}

}  // namespace qm::media
