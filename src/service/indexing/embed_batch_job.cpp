/*
 * Turns photo paths into database records in two steps: prepare_batch decodes, then embed_decoded
 * asks for vectors and joins them to their photos by position in the batch. The light rows go out
 * between the two, before the pixels are moved away. Jobs given to run_on_batch_thread share one
 * process-wide queue and thread, and the caller blocks until its own job has ended. The timing
 * counters are process-wide too: the stages add to them as they finish, and record_batch_timing,
 * called once per batch, logs and empties them after a full round.
 */
#include "service/indexing/embed_batch_job.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <exception>
#include <future>
#include <mutex>
#include <thread>

#include <pthread.h>

#include "core/governor/background_mode.hpp"
#include "core/env_switches.hpp"
#include "core/log/logger.hpp"
#include "db/photo_library.hpp"
#include "ml/provider.hpp"

namespace qm::service {

namespace {

constexpr std::string_view kLog = "quillmere_lib::ml::embed_task";
constexpr std::uint32_t kReportBatches = 25;

// One long-lived thread that runs the batch jobs of every indexing task in turn. It enters
// background mode once (Linux cannot lift it again, so no pool thread may do this).
class BatchThread {
public:
    BatchThread() {
        // The members are already built when the constructor body runs, so the new thread finds a
        // valid mutex and queue. The detached thread uses `this` for good, so the object must
        // never be destroyed.
        std::thread([this] { loop(); }).detach();
    }
    // A posted job must not let an exception out: loop calls it bare, and an exception leaving a
    // thread ends the process. run_on_batch_thread wraps its job for this reason.
    void post(std::function<void()> job) {
        {
            std::lock_guard lock(mutex_);
            jobs_.push_back(std::move(job));
        }
        cv_.notify_one();
    }

private:
    void loop() {
        pthread_setname_np(pthread_self(), "embed-batch");
        if (!core::embed_no_degrade()) core::enter_background_mode();
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock lock(mutex_);
                // The predicate covers a job posted before the wait began, whose notify nobody
                // heard, as well as spurious wake-ups.
                cv_.wait(lock, [this] { return !jobs_.empty(); });
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            // Runs with the mutex released, so others can queue work during a long batch. Jobs run
            // in the order they were posted.
            job();
        }
    }
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> jobs_;
};

BatchThread& batch_thread() {
    static auto* t = new BatchThread;  // lives as long as the process
    return *t;
}

}  // namespace

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
    const auto d = std::chrono::steady_clock::now() - since;
    return static_cast<std::uint64_t>(std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(d).count()));
}

// The lambdas hold a reference to `provider`, not a copy, and copies of the embedder share it.
ImageEmbedder image_embedder(const ml::EmbeddingProvider& provider) {
    ImageEmbedder e;
    e.batch = [&provider](std::span<const RgbImage> images) { return provider.embed_images_rgb(images); };
    e.one = [&provider](std::span<const std::uint8_t> rgb) { return provider.embed_image_rgb(rgb); };
    e.prepare = [&provider] { (void)provider.ensure_loaded(); };  // a failure shows in the batch call
    e.execution_provider = [&provider] { return provider.execution_provider(); };
    return e;
}

// The sum of squares catches vectors that are finite but practically zero. 512 values of 0.001 sum
// to about 0.0005 and are refused; 512 values of 0.002 sum to about 0.002 and pass.
bool usable_embedding(const Vector& v) {
    if (v.size() != db::kEmbeddingDim) return false;
    float sum = 0.0f;  // single precision, index order: the rule the stored vectors were judged by
    for (float x : v) {
        if (!std::isfinite(x)) return false;
        sum += x * x;
    }
    return sum > 0.001f;
}

// An unusable vector is handled exactly like a missing one, so has_embedding is true only beside a
// vector that passed the check. With `placeholder` false the embedding field keeps its default.
db::PhotoRecord photo_record(const media::DecodedPhoto& photo, const Vector* vector, bool placeholder) {
    db::PhotoRecord r{.file = photo.file, .meta = photo.meta};
    if (vector != nullptr && usable_embedding(*vector)) {
        r.has_embedding = true;
        r.embedding = *vector;
    } else if (placeholder) {
        r.embedding = Vector(db::kEmbeddingDim, 0.0f);
    }
    return r;
}

std::vector<db::PhotoRecord> light_records_from_decoded(std::span<const media::DecodedPhoto> photos) {
    std::vector<db::PhotoRecord> out;
    out.reserve(photos.size());
    for (const auto& p : photos) out.push_back(photo_record(p, nullptr, false));
    return out;
}

std::size_t drop_vanished_photos(std::vector<db::PhotoRecord>& records) {
    return std::erase_if(records, [](const db::PhotoRecord& r) {
        struct stat st {};
        // lstat looks at the link itself, so a symlink whose target is gone still counts as
        // present. Only ENOENT drops a record; a permission or I/O error proves nothing about
        // deletion and keeps it.
        if (::lstat(r.file.path.c_str(), &st) == 0 || errno != ENOENT) return false;
        log::debug(kLog, "[Embed] 照片已在索引中被删除，不写入: {}", r.file.path);
        return true;
    });
}

DecodedStage prepare_batch(const std::vector<std::string>& paths, const BatchJobOptions& options) {
    const auto t0 = std::chrono::steady_clock::now();
    auto batch = media::decode_batch(paths, options.with_thumbnails);
    embed_timings().decode_ms += elapsed_ms(t0);
    return DecodedStage{std::move(batch.decoded), std::move(batch.failed)};
}

BatchOutcome embed_decoded(DecodedStage stage, const BatchJobOptions& options) {
    BatchOutcome out;
    out.failed = std::move(stage.failed);
    auto& photos = stage.decoded;
    if (photos.empty()) return out;
    // Without an embedder there is no slow step to bridge, so the placeholder records built below
    // are enough.
    if (options.light_rows && options.embedder) {
        // Rows first, so the photos can be listed while their vectors are computed; a crash
        // before the vectors are written leaves rows that the vector backfill completes.
        const auto t1 = std::chrono::steady_clock::now();
        options.light_rows(light_records_from_decoded(photos));
        embed_timings().meta_ms += elapsed_ms(t1);
    }

    // One slot per photo, in the same order as `photos`. An empty slot means no vector came back,
    // which differs from a vector that came back degenerate.
    std::vector<std::optional<Vector>> vectors(photos.size());
    if (options.embedder) {
        const auto t0 = std::chrono::steady_clock::now();
        std::vector<RgbImage> images;
        images.reserve(photos.size());
        // Only the pixels are moved out; file and meta stay in `photos` for the log texts and the
        // records built later.
        for (auto& p : photos) images.push_back(std::move(p.pixels));
        auto batch = options.embedder.batch(images);
        // Vectors carry no photo name, so a wrong count makes the pairing unknowable. 15 vectors
        // for 16 images are all discarded and the photos are embedded one at a time instead.
        if (batch && batch->size() == images.size()) {
            for (std::size_t i = 0; i < images.size(); ++i) vectors[i] = std::move((*batch)[i]);
            // Taken before pacing, so the pause does not count as inference in the outcome.
            out.infer_ms = elapsed_ms(t0);
            if (options.pace) {
                const auto p0 = std::chrono::steady_clock::now();
                options.pace();
                out.pace_ms = elapsed_ms(p0);
            }
        } else {
            const std::string why =
                batch ? fmt::format("{} vectors for {} images", batch->size(), images.size()) : batch.error().message;
            if (options.backfill) log::warn(kLog, "[Backfill] 批量嵌入失败: {}", why);
            else log::warn(kLog, "[Embed] Batch embed failed: {}", why);
            // With no `one` function the loop does not run and every slot stays empty. A photo
            // that fails here costs only its own vector, and the rest go on.
            for (std::size_t i = 0; i < images.size() && options.embedder.one; ++i) {
                auto v = options.embedder.one(images[i]);
                if (v) vectors[i] = std::move(*v);
                else if (options.backfill) log::warn(kLog, "[Backfill] 嵌入失败 {}: {}", photos[i].file.path, v.error().message);
                else log::warn(kLog, "[Embed] Failed to embed {}: {}", photos[i].file.path, v.error().message);
            }
            out.infer_ms = elapsed_ms(t0);
        }
        // Measured from t0 after pacing, so this shared total includes the pause: 300 ms of
        // inference and 100 ms of pacing add 400 here but give 300 in out.infer_ms.
        embed_timings().infer_ms += elapsed_ms(t0);
    }
    out.records.reserve(photos.size());
    for (std::size_t i = 0; i < photos.size(); ++i) {
        const bool usable = vectors[i] && usable_embedding(*vectors[i]);
        // Counts only vectors that arrived and failed the check; failed calls have already been
        // logged above.
        if (vectors[i] && !usable) ++out.degenerate;
        // The backfill writes good vectors only: a photo without one stays pending as it is.
        if (options.backfill && !usable) continue;
        // A null vector here yields the zero placeholder, because photo_record's third argument
        // defaults to true.
        out.records.push_back(photo_record(photos[i], vectors[i] ? &*vectors[i] : nullptr));
    }
    if (out.degenerate > 0 && options.backfill)
        log::warn(kLog, "[Backfill] 本批 {} 张退化向量(DirectML 静默失败?)，跳过写回、保留待回填占位", out.degenerate);
    else if (out.degenerate > 0)
        log::warn(kLog, "[Embed] 本批检测到 {} 张退化向量(DirectML 静默失败?)，已降级为待回填占位，避免污染语义索引",
                  out.degenerate);
    return out;
}

// Must not be called from a job already on the indexing thread: it would wait for a job queued
// behind itself. Since the call blocks, a job may refer to the caller's locals while it runs.
Result<void> run_on_batch_thread(std::function<void()> job) {
    // std::function needs a copyable callable and a promise can only be moved, hence the
    // shared_ptr. The answer is an error text, or nullopt for success.
    auto done = std::make_shared<std::promise<std::optional<std::string>>>();
    auto answer = done->get_future();
    batch_thread().post([job = std::move(job), done] {
        try {
            job();
            done->set_value(std::nullopt);
        } catch (const std::exception& e) {
            done->set_value(std::string(e.what()));
        } catch (...) {
            done->set_value(std::string("unknown exception"));
        }
    });
    if (auto error = answer.get()) return fail("等待批处理任务失败: {}", *error);
    return {};
}

EmbedTimings& embed_timings() {
    static EmbedTimings t;
    return t;
}

void record_batch_timing(std::uint64_t thumb_ms, std::uint32_t images) {
    auto& t = embed_timings();
    t.thumb_ms += thumb_ms;
    t.images += images;
    // fetch_add returns the old count, so the 25th call sees 24 + 1 and goes on to report.
    if (t.batches.fetch_add(1) + 1 < kReportBatches) return;
    // If two threads pass the threshold together, exchange gives the count to one of them; the
    // other reads 0 and leaves.
    const std::uint32_t n = t.batches.exchange(0);
    if (n == 0) return;
    const double thumb = static_cast<double>(t.thumb_ms.exchange(0));
    const double decode = static_cast<double>(t.decode_ms.exchange(0));
    const double infer = static_cast<double>(t.infer_ms.exchange(0));
    const double meta = static_cast<double>(t.meta_ms.exchange(0));
    const double wall = static_cast<double>(t.wall_ms.exchange(0));
    const double job = static_cast<double>(t.job_ms.exchange(0));
    const double write = static_cast<double>(t.write_ms.exchange(0));
    const double pause = static_cast<double>(t.pause_ms.exchange(0));
    const double imgs = static_cast<double>(t.images.exchange(0));
    // The four parts outside the batch add up to `outside` when nothing is clamped. With wall
    // 1000, thumb 50, decode 200, infer 500, meta 50, job 780, write 60 and pause 40: in = 800,
    // outside = 200, join_out = 30, other = 70, and 30 + 60 + 40 + 70 = 200. Stages that overlap
    // can exceed the wall time, so negative differences become 0.
    const double in = thumb + decode + infer + meta;
    const double outside = std::max(0.0, wall - in);
    const double join_out = std::max(0.0, job - (decode + infer + meta));
    const double other = std::max(0.0, wall - (job + thumb + write + pause));
    // Totals are in milliseconds, hence the 1000: 400 images in 20000 ms give 20 per second. The
    // floor of 1 ms prevents a division by zero.
    const double tp_in = imgs * 1000.0 / std::max(in, 1.0);
    const double tp_all = imgs * 1000.0 / std::max(wall, 1.0);
    const double k = n;
    log::debug(kLog,
               "[Embed] 批耗时均值(最近{}批): 缩略图 {:.0f} + 解码 {:.0f} + 推理 {:.0f} + 元数据 {:.0f} = {:.0f}ms/批 | 批外 "
               "{:.0f} = join外 {:.0f} + 入缓冲 {:.0f} + 占空 {:.0f} + 其他 {:.0f} → 墙钟 {:.0f}ms/批 | 吞吐 批内 {:.2f} → "
               "端到端 {:.2f} img/s",
               n, thumb / k, decode / k, infer / k, meta / k, in / k, outside / k, join_out / k, write / k, pause / k,
               other / k, wall / k, tp_in, tp_all);
}

}  // namespace qm::service
