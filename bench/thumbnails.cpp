// thumbnails: photos per second through the task queue (the whole thumbnail task: 400-pixel
// JPEG, BlurHash, blur score) against vipsthumbnail making the same size from the same files in
// the same run, as wide as our pool (xargs -P, VIPS_CONCURRENCY=1); once with one process per
// file and once with 32 files a process (no process start per photo). A single-threaded profile
// of the task's steps on a sample comes first.
// A fair comparison on a shared machine:
// - both sides run at the queue's background priority (nice 19, idle I/O class);
// - our pool's governor does not yield to the machine's load: the benchmark's own data home
//   holds a governor.json with both thresholds at 2.0 (the form of the end-to-end tests'
//   governor_steady.json), and the duty share is 1 (QUILLMERE_BG_DUTY), since the peer paces
//   itself by neither; the user's home is never read or written;
// - the peer and ours alternate for several rounds and each side's best round counts, so a
//   burst of load elsewhere does not decide the figure.
// Usage: thumbnails [photos] [rounds]   (default 500: mostly 12 MP noisy JPEGs, some PNG, HEIF,
//        WebP; 2 rounds)
//        thumbnails --profile [photos]  (the single-threaded profile only, e.g. under callgrind)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <vips/vips.h>

#include "core/env_switches.hpp"
#include "core/governor/governor.hpp"
#include "core/governor/hardware_profile.hpp"
#include "media/decode/blur.hpp"
#include "media/thumbnails/blurhash_cache.hpp"
#include "media/decode/image_decoder_internal.hpp"
#include "media/decode/jpeg_encoder.hpp"
#include "core/sqlite/task_queue.hpp"
#include "media/thumbnails/thumbnail_cache.hpp"
#include "media/thumbnails/thumbnail_scheduler.hpp"
#include "media/thumbnails/thumbnail_task.hpp"
#include "bench_photos.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The machine's load averages at the end of a run (other programs share the machine).
std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string one, five;
    in >> one >> five;
    return "load " + one + " / " + five;
}

double run_ours(const std::vector<fs::path>& files, const fs::path& work, unsigned width) {
    fs::remove_all(work);
    fs::create_directories(work / "thumbnails");
    qm::media::ThumbnailLayout layout(work / "thumbnails");
    qm::media::BlurhashCache cache(work / "thumbnails" / "blurhashes.json");
    auto hooks = qm::media::governor_batch_hooks();
    hooks.blurhashes = &cache;
    std::mutex scores_mutex;
    std::size_t scores = 0;
    hooks.store_blur_scores = [&](std::span<const std::pair<std::string, double>> s) -> qm::Result<void> {
        std::lock_guard l(scores_mutex);
        scores += s.size();
        return {};
    };
    qm::core::QueueOptions o;
    o.modules.push_back(qm::core::QueueModule{
        "thumbnails", {{"thumbnail", [&](qm::core::TaskContext& c) { return qm::media::run_thumbnail_batch(c, hooks); }}}});
    auto queue = qm::media::build_thumbnail_queue(work / "tasks.db", width, std::move(o));
    if (!queue) std::exit(1);
    auto events = queue->subscribe();
    std::stop_source stop;
    // The governor yields to load from anywhere on the machine; how often it did is part of the figure.
    std::atomic<bool> measuring{true};
    std::atomic<int> samples{0}, throttled{0};
    std::thread sampler([&] {
        while (measuring) {
            ++samples;
            if (qm::core::governor().evaluate_load()) ++throttled;
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
    });
    const auto t0 = Clock::now();
    std::thread runner([&] { queue->run(stop.get_token()); });
    std::set<std::string> waiting;
    for (std::size_t i = 0; i < files.size(); i += 5) {
        std::vector<qm::ThumbnailTaskPayload> items;
        for (std::size_t j = i; j < std::min(files.size(), i + 5); ++j)
            items.push_back({files[j].string(), layout.thumbnail_path_for(files[j].string()), std::string(), std::nullopt});
        const std::string key = "batch_" + std::to_string(i / 5);
        if (queue->submit("thumbnails", qm::media::build_thumbnail_batch_submission(key, std::move(items), "backfill")))
            waiting.insert(key);
    }
    while (!waiting.empty()) {
        auto e = events->recv(std::chrono::seconds(120));
        if (!e) break;
        if (e->kind == qm::core::TaskEvent::Kind::completed || e->kind == qm::core::TaskEvent::Kind::dead_lettered)
            waiting.erase(e->key);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    stop.request_stop();
    runner.join();
    measuring = false;
    sampler.join();
    const auto made = qm::media::count_thumbnail_files(layout.dir());
    std::printf("ours:  %zu photos, %llu thumbnails, %zu BlurHashes, %zu scores in %.2f s; governor throttled in "
                "%d of %d samples (it should be 0); %s\n",
                files.size(), static_cast<unsigned long long>(made), cache.size(), scores, seconds, throttled.load(),
                samples.load(), load_average().c_str());
    return static_cast<double>(made) / seconds;
}

// `batch` files a vipsthumbnail process (1: one process per file, which pays a process start per
// photo; 32: how someone scripting a folder would run it).
double run_peer(const std::vector<fs::path>& files, const fs::path& work, unsigned width, bool background,
                unsigned batch = 1) {
    fs::remove_all(work);
    fs::create_directories(work);
    const fs::path list = work / "files.txt";
    {
        std::ofstream out(list);
        for (const auto& f : files) out << f.string() << '\n';
    }
    // At the priority of our queue's executor threads (nice 19, idle I/O class): on a shared
    // machine a peer at normal priority would measure the other load, not the two programs.
    const std::string cmd = std::string("VIPS_CONCURRENCY=1 ") + (background ? "nice -n 19 ionice -c 3 " : "") +
                            "xargs -P " + std::to_string(width) +
                            " -n " + std::to_string(batch) + " -d '\\n' sh -c " +
                            "'vipsthumbnail \"$@\" --size 400 -o " + work.string() + "/%s.jpg[Q=80]' _ < " +
                            list.string();
    const auto t0 = Clock::now();
    const int rc = std::system(cmd.c_str());
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    std::size_t made = 0;
    for (const auto& e : fs::directory_iterator(work))
        if (e.path().extension() == ".jpg") ++made;
    std::printf("peer:  vipsthumbnail x%u, %u file(s) a process%s, %zu thumbnails in %.2f s (rc %d); %s\n", width,
                batch, background ? " (background priority)" : " (normal priority)", made, seconds, rc,
                load_average().c_str());
    return static_cast<double>(made) / seconds;
}

// Where one photo's time goes, single-threaded on a sample: the thumbnail task's own steps,
// and libvips' thumbnail alone (the peer's work without its process start).
void profile_stages(const std::vector<fs::path>& files, const fs::path& work) {
    using qm::media::DecodedRgb;
    fs::create_directories(work);
    qm::media::BlurhashCache cache(work / "blurhashes.json");
    struct Stage {
        const char* name;
        double ms = 0;
        int n = 0;
    };
    Stage read{"file read"}, probe{"exif parse (head)"}, decode{"shrunk decode"}, hash{"blurhash"},
        resize{"resize to 400"}, blur{"blur score"}, encode{"jpeg encode"}, write{"write + rename"};
    std::map<std::string, std::pair<Stage, Stage>> by_format;  // the whole task, vips_thumbnail + save
    auto timed = [](Stage& st, auto&& f) {
        const auto t0 = Clock::now();
        f();
        st.ms += std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        ++st.n;
    };
    std::size_t sampled = 0;
    for (std::size_t i = 0; i < files.size() && sampled < 40; i += 3, ++sampled) {
        const fs::path& f = files[i];
        const std::string out = (work / ("t_" + std::to_string(i) + ".jpg")).string();
        {
            // Every road below starts from a warm page cache.
            std::ifstream warm(f, std::ios::binary);
            std::vector<char> sink(1 << 20);
            while (warm.read(sink.data(), static_cast<std::streamsize>(sink.size()))) {}
        }
        auto& [task, peer] = by_format.try_emplace(f.extension().string(), Stage{"task"}, Stage{"peer"}).first->second;
        timed(task, [&] { (void)qm::media::run_thumbnail_task(f.string(), out, true, std::nullopt, cache); });
        timed(peer, [&] {
            VipsImage* im = nullptr;
            if (vips_thumbnail(f.c_str(), &im, 400, nullptr) == 0) {
                vips_jpegsave(im, (out + ".peer.jpg").c_str(), "Q", 80, nullptr);
                g_object_unref(im);
            }
            vips_error_clear();
        });
        if (!qm::media::scaled_decode_supported(f)) continue;
        // The task's own steps: a JPEG's head for its EXIF, its bytes for the shrunk decode; the
        // other formats through libvips' shrink-on-load.
        const bool is_jpeg = f.extension() == ".jpg";
        std::vector<std::uint8_t> bytes;
        timed(read, [&] {
            std::ifstream in(f, std::ios::binary);
            bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        });
        timed(probe, [&] {
            (void)qm::media::read_jpeg_exif(std::span(bytes).first(std::min<std::size_t>(bytes.size(), 262'144)));
        });
        qm::Result<DecodedRgb> img = qm::fail("none");
        timed(decode, [&] {
            if (!is_jpeg) {
                img = qm::media::scaled_decode(f, 400);
            } else if (auto shrunk = qm::media::decode_jpeg_at_least(bytes, 400)) {
                img = std::move(shrunk->image);
            }
        });
        if (!img) continue;
        timed(hash, [&] { (void)qm::media::encode_blurhash_rgb(*img); });
        qm::Result<DecodedRgb> small = qm::fail("none");
        timed(resize, [&] {
            auto size = qm::media::fit_within(img->width, img->height, 400);
            small = qm::media::resize_rgb(*img, size->width, size->height);
        });
        if (!small) continue;
        timed(blur, [&] { (void)qm::media::laplacian_variance_rgb(small->pixels, small->width, small->height); });
        qm::Result<std::string> jpeg = qm::fail("none");
        timed(encode, [&] { jpeg = qm::media::encode_jpeg(*small, 80); });
        if (!jpeg) continue;
        timed(write, [&] { (void)qm::media::write_file_replacing(out, *jpeg); });
    }
    std::printf("%-28s %10s %6s\n", "stage (single thread)", "ms/photo", "n");
    for (const Stage* st : {&read, &probe, &decode, &hash, &resize, &blur, &encode, &write})
        std::printf("%-28s %10.2f %6d\n", st->name, st->n ? st->ms / st->n : 0.0, st->n);
    for (const auto& [ext, pair] : by_format) {
        const auto& [task, peer] = pair;
        std::printf("%-28s %10.2f %6d\n", ("whole task " + ext).c_str(), task.ms / task.n, task.n);
        std::printf("%-28s %10.2f %6d\n", ("vips_thumbnail+save " + ext).c_str(), peer.ms / peer.n, peer.n);
    }
}

// The governor and duty share of a pool that does not yield (see the header). Before any thread
// starts: the environment is read once and never changed afterwards.
void steady_pacing(const fs::path& home) {
    fs::create_directories(home / "clip-quillmere" / "tarnwick");
    std::ofstream(home / "clip-quillmere" / "tarnwick" / "governor.json")
        << "{\n  \"cpu_threshold\": 2.0,\n  \"memory_threshold\": 2.0\n}\n";
    ::setenv("XDG_DATA_HOME", home.c_str(), 1);
    ::setenv("QUILLMERE_BG_DUTY", "1", 1);
}

}  // namespace

int main(int argc, char** argv) {
    const bool profile_only = argc > 1 && std::string(argv[1]) == "--profile";
    const int first = profile_only ? 2 : 1;
    const int count = argc > first ? std::atoi(argv[first]) : (profile_only ? 60 : 500);
    const int rounds = !profile_only && argc > 2 ? std::max(1, std::atoi(argv[2])) : 2;
    // In the build folder: `make bench` runs from the source tree.
    const fs::path root = fs::path(QM_BENCH_BINARY_DIR) / "bench-data" / "thumbnails";
    steady_pacing(root / "home");
    qm::media::init_image_codecs();
    auto files = bench::generate(root / "photos", count, bench::thumbnail_mix);
    std::uintmax_t bytes = 0;
    for (const auto& f : files) bytes += fs::file_size(f);
    const unsigned width = qm::media::initial_thumbnail_concurrency(
        qm::core::thumbnail_baseline_concurrency(qm::core::hardware_profile()), false);
    const auto pacing = qm::core::governor().config();
    std::printf("%zu photos, %.1f MB, pool width %u, governor thresholds %.1f / %.1f, duty share %.2f; %s\n",
                files.size(), bytes / 1e6, width, pacing.cpu_threshold, pacing.memory_threshold, qm::core::bg_duty(),
                load_average().c_str());
    profile_stages(files, root / "stages");
    if (profile_only) return 0;
    double peer = 0, batched = 0, ours = 0;
    for (int r = 0; r < rounds; ++r) {
        std::printf("-- round %d of %d\n", r + 1, rounds);
        if (r == 0) peer = run_peer(files, root / "peer", width, true);
        batched = std::max(batched, run_peer(files, root / "peer", width, true, 32));
        ours = std::max(ours, run_ours(files, root / "ours", width));
    }
    // For reference only: on a busy machine a normal-priority peer also measures the others' load.
    const double peer_normal = run_peer(files, root / "peer", width, false, 32);
    std::printf("%-44s %10s\n", "run (best of the rounds)", "photos/s");
    std::printf("%-44s %10.2f\n", "task queue (ours)", ours);
    std::printf("%-44s %10.2f\n", "vipsthumbnail -P (peer, first round)", peer);
    std::printf("%-44s %10.2f\n", "vipsthumbnail -P, 32 files a process", batched);
    std::printf("%-44s %10.2f\n", "vipsthumbnail -P, 32 a process, normal prio.", peer_normal);
    std::printf("RATIO thumbnails_per_file %.3f\n", peer > 0 ? ours / peer : 0.0);
    std::printf("RATIO thumbnails_batched %.3f\n", batched > 0 ? ours / batched : 0.0);
    return 0;
}
