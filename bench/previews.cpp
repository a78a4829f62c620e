// previews: 2560-pixel display previews per second through the preview path (decode with
// shrink-on-load, Catmull-Rom resample, JPEG at quality 82, the cache's temp + rename) against
// `vipsthumbnail --size 2560` on the same files in the same run, as wide as the foreground gate
// (2 at a time; VIPS_CONCURRENCY=1, 32 files a process). Also the generation loop's thumbnails
// per second over the same files.
// Usage: previews [jpegs]   (default 200 24 MP JPEGs, plus 10 PNG and 10 HEIF at 12 MP)
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "bench_photos.hpp"
#include "core/governor/hardware_profile.hpp"
#include "media/thumbnails/blurhash_cache.hpp"
#include "media/previews/display_preview.hpp"
#include "media/decode/image_decoder.hpp"
#include "media/previews/preview_cache.hpp"
#include "media/thumbnails/thumbnail_scheduler.hpp"
#include "media/thumbnails/thumbnail_task.hpp"
#include "service/thumbnails/thumbnail_generation.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Both sides of the comparison use this one width, as the thread count in run_ours and as xargs -P
// in run_peer, so changing it keeps them level.
constexpr unsigned kForegroundWidth = 2;
int g_jpegs = 200;

// Picks a photo's format from its index alone: with g_jpegs at 200, indexes 0 to 199 are JPEGs,
// 200 is a PNG, 201 a HEIC, and so on alternately. It reads g_jpegs, so main has to set that
// before generating.
bench::PhotoPlan preview_mix(int i) {
    // 24 MP PNGs are above the direct-pass limit (20 MP), so they get previews as well.
    if (i >= g_jpegs) return (i - g_jpegs) % 2 == 0 ? bench::PhotoPlan{".png_24mp.png", 6000, 4000}
                                                     : bench::PhotoPlan{".heic", 4000, 3000};
    return {".jpg", 6000, 4000};
}

// Starts from an emptied folder, so previews left by an earlier run can't be served from the cache
// and counted as work. The threads share one cache and one file counter.
double run_ours(const std::vector<fs::path>& files, const fs::path& work) {
    fs::remove_all(work);
    qm::media::PreviewCache cache(work);
    std::atomic<std::size_t> next{0}, made{0}, failed{0};
    const auto t0 = Clock::now();
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < kForegroundWidth; ++t)
        threads.emplace_back([&] {
            // The atomic increment hands each index to one thread, so no file is done twice and a
            // slow file doesn't hold up the others. A thread stops at its first index past the
            // end.
            for (std::size_t i; (i = next++) < files.size();) {
                auto r = qm::media::resolve_preview(files[i].string(), false, 2560, cache, [] {});
                // A call that succeeds without yielding a preview also counts as not made, but
                // only a real error prints a message.
                if (r && r->is_preview) ++made;
                else {
                    ++failed;
                    if (!r) std::fprintf(stderr, "preview %s: %s\n", files[i].c_str(), r.error().message.c_str());
                }
            }
        });
    for (auto& t : threads) t.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    std::printf("ours:  %zu previews (%zu not made) in %.2f s\n", made.load(), failed.load(), seconds);
    return static_cast<double>(made.load()) / seconds;
}

double run_peer(const std::vector<fs::path>& files, const fs::path& work) {
    fs::remove_all(work);
    fs::create_directories(work);
    const fs::path list = work / "files.txt";
    {
        // The inner scope closes the stream, which flushes the list to disk before the shell
        // command reads it.
        std::ofstream out(list);
        for (const auto& f : files) out << f.string() << '\n';
    }
    // Splitting on newlines alone keeps paths with spaces whole. The `_` fills the inner shell's
    // $0, so "$@" starts at the first file. 220 files make seven processes: six of 32 files and
    // one of 28.
    const std::string cmd = "VIPS_CONCURRENCY=1 xargs -P " + std::to_string(kForegroundWidth) +
                            " -n 32 -d '\\n' sh -c 'vipsthumbnail \"$@\" --size 2560 -o " + work.string() +
                            "/%s.jpg[Q=82]' _ < " + list.string();
    const auto t0 = Clock::now();
    // Blocks until xargs has finished, so the time includes starting the processes. The status is
    // only printed; the rate rests on the files found afterwards.
    const int rc = std::system(cmd.c_str());
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    std::size_t made = 0;
    // The extension test also keeps files.txt, which lies in the same folder, out of the count.
    for (const auto& e : fs::directory_iterator(work))
        if (e.path().extension() == ".jpg") ++made;
    std::printf("peer:  vipsthumbnail --size 2560 x%u, %zu previews in %.2f s (rc %d)\n", kForegroundWidth, made,
                seconds, rc);
    return static_cast<double>(made) / seconds;
}

double run_generation_loop(const std::vector<fs::path>& files, const fs::path& work) {
    fs::remove_all(work);
    fs::create_directories(work / "thumbnails");
    qm::media::ThumbnailLayout layout(work / "thumbnails");
    const unsigned width = qm::media::initial_thumbnail_concurrency(
        qm::core::thumbnail_baseline_concurrency(qm::core::hardware_profile()), false);
    // The whole batch (BlurHash and blur score included), into this run's own caches.
    qm::media::BlurhashCache blurhashes(work / "thumbnails" / "blurhashes.json");
    auto hooks = qm::media::governor_batch_hooks();
    hooks.blurhashes = &blurhashes;
    // Reports success without storing anything, so the batch's blur scores are not kept.
    hooks.store_blur_scores = [](std::span<const std::pair<std::string, double>>) -> qm::Result<void> { return {}; };
    qm::core::QueueOptions o;
    // The handler holds hooks by reference, and hooks points at blurhashes, so both must outlive
    // the queue's run.
    o.modules.push_back(qm::core::QueueModule{
        "thumbnails", {{"thumbnail", [&](qm::core::TaskContext& c) { return qm::media::run_thumbnail_batch(c, hooks); }}}});
    auto queue = qm::media::build_thumbnail_queue(work / "tasks.db", width, std::move(o));
    if (!queue) std::exit(1);
    std::stop_source stop;
    std::thread runner([&] { queue->run(stop.get_token()); });
    qm::service::GenerationEnv env;
    std::vector<std::string> paths;
    for (const auto& f : files) paths.push_back(f.string());
    env.list_photos = [&] { return paths; };
    env.scheduler = [&] { return queue; };
    env.layout = &layout;
    const auto t0 = Clock::now();
    auto counts = qm::service::run_thumbnail_generation(env);
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    // Stop and join come before the error check: returning with the thread still joinable would
    // end the process, and the thread uses the local queue and stop source by reference.
    stop.request_stop();
    runner.join();
    if (!counts) {
        std::printf("generation loop: %s\n", counts.error().message.c_str());
        return 0;
    }
    std::printf("generation loop: %llu thumbnails (%llu failed) in %.2f s, pool width %u\n",
                static_cast<unsigned long long>(counts->generated), static_cast<unsigned long long>(counts->failed),
                seconds, width);
    return static_cast<double>(counts->generated) / seconds;
}

}  // namespace

int main(int argc, char** argv) {
    g_jpegs = argc > 1 ? std::atoi(argv[1]) : 200;
    qm::media::init_image_codecs();
    // Each run wipes its own work folder, so the photos need a separate one beside them.
    const fs::path root = fs::path(QM_BENCH_BINARY_DIR) / "bench-data" / "previews";
    auto files = bench::generate(root / "photos", g_jpegs + 20, preview_mix);
    std::uintmax_t bytes = 0;
    for (const auto& f : files) bytes += fs::file_size(f);
    std::printf("%zu photos, %.1f MB\n", files.size(), bytes / 1e6);
    const double peer = run_peer(files, root / "peer");
    const double ours = run_ours(files, root / "ours");
    const double loop = run_generation_loop(files, root / "loop");
    std::printf("%-40s %10s\n", "run", "per s");
    std::printf("%-40s %10.2f\n", "previews (ours)", ours);
    std::printf("%-40s %10.2f\n", "vipsthumbnail --size 2560 (peer)", peer);
    std::printf("%-40s %10.2f\n", "generation loop thumbnails", loop);
    // Above 1 means ours is faster: 12 against 10 previews per second prints 1.200. A peer that
    // made nothing gives 0 instead of a division by zero.
    std::printf("RATIO previews %.3f\n", peer > 0 ? ours / peer : 0.0);
    return 0;
}
