// indexing: photos per second of the whole full scan (walk, compare, thumbnails through the task
// queue, decode, light rows, inference with the ViT-B/16-shaped image encoder, writes) over a
// generated folder of 2,000 JPEGs (several sizes, every fourth with EXIF), against the bare
// inference throughput of the same model in the same run (an ONNX Runtime session with the
// engine's options on tensors prepared beforehand, at the scan's batch size). The bare rounds run
// between the scan's batches (half a second every two seconds of the scan, on a thread of normal
// priority; that time is taken off the scan's), so a machine whose load drifts during the run
// weighs both alike: rounds before and after the scan moved 8-20 % apart within one run.
// Printed: the ratio with the governor's defaults, and the ratio with the time the scan spent
// in duty-cycle pauses, governor pacing and phase waits taken out (that time is shown too), and
// how much of the scan the model was busy (time inside the embedding calls), and how often the
// scan opened each photo and its thumbnail and parsed EXIF data (counted here by standing in for
// the C library's open calls and exiv2's in-memory parser, never in the product); then the same
// counts for the text road over the first photos with the scan's thumbnails (the engine in this
// process, when the build staged the text-recognition models).
// The blur-score sink is the product's own, so the scores' writes are measured too.
// Inference runs in a CLIP worker process as in the application (QUILLMERE_CLIP_WORKER=0: in
// this process). Peak memory: this process's maximum resident set, and the worker's beside it.
// Last lines: RATIO indexing_default and RATIO indexing_unpaced.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdarg>
#include <cstring>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <thread>
#include <vector>

#include <exiv2/exiv2.hpp>

#include "core/config.hpp"
#include "core/process_env.hpp"
#include "core/shared_state.hpp"
#include "db/sql/library_database.hpp"
#include "db/photo_library.hpp"
#include "media/decode/image_decoder.hpp"
#include "media/decode/jpeg_encoder.hpp"
#include "media/thumbnails/thumbnail_scheduler.hpp"
#include "ml/hub.hpp"
#include "ml/engine/clip_session.hpp"
#include "ml/worker/clip_worker.hpp"
#include "ml/worker/clip_worker_pool.hpp"
#include "ml/runtime/clip_mode.hpp"
#include "ml/engine/embed_batch.hpp"
#include "ml/engine/image_preprocess.hpp"
#include "ml/runtime/ort_runtime.hpp"
#include "platform/data_dirs.hpp"
#include "media/embed_decode.hpp"
#include "media/decode/photo_file.hpp"
#include "ocr/ocr_engine.hpp"
#include "service/indexing/embed_batch_job.hpp"
#include "service/indexing/blur_scores.hpp"
#include "service/indexing/embed_task.hpp"

#include "open_count.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kPhotos = 2000;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

qm::media::DecodedRgb noisy(std::uint32_t w, std::uint32_t h, std::mt19937& rng) {
    qm::media::DecodedRgb img;
    img.width = w;
    img.height = h;
    img.pixels.resize(std::size_t{w} * h * 3);
    std::uniform_int_distribution<int> noise(-24, 24);
    const int tint = static_cast<int>(rng() % 120);
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            auto* p = &img.pixels[(std::size_t{y} * w + x) * 3];
            const int base = static_cast<int>(40 + 160 * x / std::max(1u, w - 1));
            p[0] = static_cast<std::uint8_t>(std::clamp(base + tint + noise(rng), 0, 255));
            p[1] = static_cast<std::uint8_t>(std::clamp(base + noise(rng), 0, 255));
            p[2] = static_cast<std::uint8_t>(std::clamp(255 - base + noise(rng), 0, 255));
        }
    return img;
}

// The folder is kept between runs: generating 2,000 JPEGs takes a while.
bool generate_photos(const fs::path& dir) {
    const auto marker = dir / ".complete";
    if (fs::exists(marker)) return true;
    fs::remove_all(dir);
    fs::create_directories(dir);
    const std::array<std::pair<std::uint32_t, std::uint32_t>, 4> sizes{{{800, 600}, {1024, 768}, {1600, 1200}, {3000, 2000}}};
    std::mt19937 rng(7);
    for (int i = 0; i < kPhotos; ++i) {
        const auto [w, h] = sizes[static_cast<std::size_t>(i) % sizes.size()];
        auto jpeg = qm::media::encode_jpeg(noisy(w, h, rng), 88);
        if (!jpeg) return false;
        const fs::path p = dir / ("d" + std::to_string(i / 100)) / ("IMG_" + std::to_string(10000 + i) + ".jpg");
        fs::create_directories(p.parent_path());
        { std::ofstream(p, std::ios::binary) << *jpeg; }
        if (i % 4 == 0) {
            try {
                auto image = Exiv2::ImageFactory::open(p.string());
                image->readMetadata();
                Exiv2::ExifData exif;
                exif["Exif.Image.Make"] = "Canon";
                exif["Exif.Image.Model"] = "Canon EOS R5";
                exif["Exif.Photo.DateTimeOriginal"] = "2023:05:01 12:34:56";
                exif["Exif.GPSInfo.GPSLatitudeRef"] = "N";
                exif["Exif.GPSInfo.GPSLatitude"] = "31/1 30/1 36/1";
                exif["Exif.GPSInfo.GPSLongitudeRef"] = "E";
                exif["Exif.GPSInfo.GPSLongitude"] = "121/1 28/1 2640/100";
                image->setExifData(exif);
                image->writeMetadata();
            } catch (const std::exception&) {
                return false;
            }
        }
        if (fs::file_size(p) < 51'200) {
            std::fprintf(stderr, "indexing: generated %s is under 51,200 bytes\n", p.c_str());
            return false;
        }
    }
    std::ofstream(marker) << "ok";
    return true;
}

// Images and seconds of inference rounds.
struct BareRounds {
    double images = 0, seconds = 0;
    double rate() const { return seconds > 0 ? images / seconds : 0; }
};

// Rounds of `once` (a call of `batch` images), each at least four calls and five seconds.
template <class F>
BareRounds timed_rounds(F&& once, std::size_t batch, int rounds) {
    BareRounds out;
    for (int round = 0; round < rounds; ++round) {
        std::size_t done = 0;
        const auto t0 = Clock::now();
        while (done < 4 * batch || seconds_since(t0) < 5.0) {
            if (!once()) return {};
            done += batch;
        }
        out.images += static_cast<double>(done);
        out.seconds += seconds_since(t0);
    }
    return out;
}

// A bare session of the model with the engine's own options, on a tensor prepared beforehand.
class BareInference {
public:
    BareInference(const fs::path& model, std::size_t batch, unsigned threads) : batch_(batch) {
        if (auto ok = qm::ml::ensure_ort_runtime(); !ok) {
            std::fprintf(stderr, "indexing: ONNX Runtime: %s\n", ok.error().message.c_str());
            std::exit(1);
        }
        auto options = qm::ml::cpu_session_options(threads, true);
        if (!options) {
            std::fprintf(stderr, "indexing: session options: %s\n", options.error().message.c_str());
            std::exit(1);
        }
        session_ = std::make_unique<Ort::Session>(qm::ml::ort_env(), model.c_str(), *options);
        memory_.emplace(Ort::MemoryInfo::CreateCpu(OrtDeviceAllocator, OrtMemTypeCPU));
        std::mt19937 rng(3);
        tensor_.resize(batch * qm::ml::kClipImageValues);
        std::uniform_real_distribution<float> d(-1.5f, 1.5f);
        for (auto& x : tensor_) x = d(rng);
        (void)once();
    }
    bool once() {
        const std::array<std::int64_t, 4> shape{static_cast<std::int64_t>(batch_), 3, 224, 224};
        auto input = Ort::Value::CreateTensor<float>(*memory_, tensor_.data(), tensor_.size(), shape.data(), shape.size());
        const char* in_name = "pixel_values";
        const char* out_name = "out_embedding";
        (void)session_->Run(Ort::RunOptions{nullptr}, &in_name, &input, 1, &out_name, 1);
        return true;
    }
    // One round of at least `calls` calls and `seconds`, on a thread of its own at normal
    // priority (the scan calls from its background-priority batch thread).
    BareRounds round(int calls, double seconds) {
        BareRounds out;
        std::thread([&] {
            std::size_t done = 0;
            const auto t0 = Clock::now();
            while (done < static_cast<std::size_t>(calls) * batch_ || seconds_since(t0) < seconds) {
                once();
                done += batch_;
            }
            out = {static_cast<double>(done), seconds_since(t0)};
        }).join();
        return out;
    }

private:
    std::size_t batch_;
    std::unique_ptr<Ort::Session> session_;
    std::optional<Ort::MemoryInfo> memory_;  // made once the runtime is loaded
    std::vector<float> tensor_;
};

// The same model through the application's embedding provider (the CLIP worker: pixels over
// the pipe, preprocessing, inference, vectors back) on buffers prepared beforehand: what the
// scan's batches cost the model with nothing else of the scan running.
BareRounds provider_inference(std::size_t batch, int rounds) {
    std::mt19937 rng(5);
    std::vector<qm::service::RgbImage> images(batch, qm::service::RgbImage(qm::media::kEmbedPixelBytes));
    for (auto& img : images)
        for (auto& b : img) b = static_cast<std::uint8_t>(rng());
    const auto embedder = qm::service::image_embedder(qm::ml::ai_hub());
    auto once = [&] { return embedder.batch(images).has_value(); };
    if (!once()) return {};
    return timed_rounds(once, batch, rounds);
}

// The largest peak resident set (VmHWM) among this process's live children: the CLIP worker.
double children_peak_mib() {
    double peak_kib = 0;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/self/task", ec)) {
        std::ifstream children(task.path() / "children");
        for (long pid = 0; children >> pid;) {
            std::ifstream status("/proc/" + std::to_string(pid) + "/status");
            for (std::string line; std::getline(status, line);)
                if (line.starts_with("VmHWM:")) peak_kib = std::max(peak_kib, std::atof(line.c_str() + 6));
        }
    }
    return peak_kib / 1024.0;
}

}  // namespace

int main(int argc, char** argv) {
    qm::core::prepare_process_environment();  // before any thread
    // The application's default: inference in a CLIP worker, here this program started again.
    if (argc > 2 && std::string_view(argv[1]) == "--clip-worker") {
        (void)qm::ml::run_clip_worker(argv[2]);
        return 0;
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // Absolute: a relative XDG_DATA_HOME would be ignored and the user's own library used.
    const fs::path build = fs::absolute(argc > 1 ? fs::path(argv[1]) : fs::path(QM_BENCH_BINARY_DIR));
    const fs::path models = build / "fixtures" / "clip-vit-b16";
    const fs::path home = build / "bench-indexing";
    const fs::path photos = home / "photos";
    // Before any thread exists: a data folder of its own and this build's runtime library.
    fs::remove_all(home / "data");
    fs::create_directories(home / "data");
    setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    if (!std::getenv("ORT_DYLIB_PATH"))
        setenv("ORT_DYLIB_PATH", (build / "resources" / "onnxruntime" / "libonnxruntime.so").c_str(), 1);

    std::printf("indexing: generating %d photos (kept for later runs)...\n", kPhotos);
    if (!generate_photos(photos)) {
        std::fprintf(stderr, "indexing: could not generate the photos\n");
        return 1;
    }
    const bool in_process = std::getenv("QUILLMERE_CLIP_WORKER") && !qm::ml::clip_worker_mode();
    if (!in_process) qm::ml::install_clip_worker_pool();
    if (auto ok = qm::ml::ai_hub().load(models); !ok) {
        std::fprintf(stderr, "indexing: engine: %s\n", ok.error().message.c_str());
        return 1;
    }
    const auto data = qm::platform::app_data_dir();
    if (!qm::db::init_read_db(qm::platform::photo_db_path()) || !qm::db::open_shared_vector_store(*qm::db::read_db(), data)) {
        std::fprintf(stderr, "indexing: cannot open the library in %s\n", data.c_str());
        return 1;
    }
    qm::media::start_thumbnail_scheduler();
    qm::service::install_blur_score_sink();

    // An optional second argument scans only the first N folders of 100 photos (quick looks).
    const int folders = argc > 2 ? std::clamp(std::atoi(argv[2]), 1, kPhotos / 100) : kPhotos / 100;
    const int expected = folders * 100;
    qm::AppConfig config;
    if (folders == kPhotos / 100) config.image_dirs = {photos.string()};
    else
        for (int i = 0; i < folders; ++i) config.image_dirs.push_back((photos / ("d" + std::to_string(i))).string());
    auto options = qm::service::app_embed_options(config);
    options.embedder = qm::service::image_embedder(qm::ml::ai_hub());
    qm::service::EmbedRunStats stats;
    options.pipeline.stats = &stats;
    const std::size_t batch = qm::ml::effective_embed_batch();
    const unsigned threads = qm::ml::intra_threads_for(qm::core::logical_cores());
    const fs::path model = models / "image_encoder_dml.onnx";
    BareInference bare_session(model, batch, threads);
    const BareRounds provider_before = provider_inference(batch, 2);
    // A batch that comes two seconds of the scan after the last bare round first waits for the
    // next (half a second, two calls at least): the baseline follows the machine through the run.
    constexpr double kBareEvery_s = 2.0;
    std::vector<BareRounds> bare_rounds;
    double bare_in_scan_s = 0;
    std::optional<Clock::time_point> last_bare;
    const auto scan_batch = options.embedder.batch;
    options.embedder.batch = [&](std::span<const qm::service::RgbImage> images) {
        if (!last_bare || seconds_since(*last_bare) >= kBareEvery_s) {
            const auto b0 = Clock::now();
            bare_rounds.push_back(bare_session.round(2, 0.5));
            bare_in_scan_s += seconds_since(b0);
            last_bare = Clock::now();
        }
        return scan_batch(images);
    };
    std::snprintf(open_count::photo_prefix, sizeof open_count::photo_prefix, "%s/", photos.c_str());
    std::snprintf(open_count::thumb_prefix, sizeof open_count::thumb_prefix, "%s/", (home / "data").c_str());
    open_count::on = true;
    const auto t0 = Clock::now();
    auto added = qm::service::run_embed_task(qm::db::PhotoLibrary::shared(), options, {},
                                             std::make_shared<std::atomic<bool>>(false));
    const double scan_s = seconds_since(t0) - bare_in_scan_s;
    open_count::on = false;
    if (!added || *added != static_cast<std::uint64_t>(expected)) {
        std::fprintf(stderr, "indexing: the scan added %s\n",
                     added ? std::to_string(*added).c_str() : added.error().message.c_str());
        return 1;
    }
    const double paced_s = static_cast<double>(stats.pause_ms + stats.pace_ms + stats.phase_wait_ms) / 1000.0;
    const BareRounds provider_after = provider_inference(batch, 2);
    const BareRounds provider{provider_before.images + provider_after.images,
                              provider_before.seconds + provider_after.seconds};
    // The rounds taken together, and by halves of the scan (how far the machine drifted).
    BareRounds both, first_half, second_half;
    for (std::size_t r = 0; r < bare_rounds.size(); ++r) {
        BareRounds& half = 2 * r < bare_rounds.size() ? first_half : second_half;
        for (BareRounds* sum : {&both, &half}) {
            sum->images += bare_rounds[r].images;
            sum->seconds += bare_rounds[r].seconds;
        }
    }
    if (both.rate() <= 0) return 1;
    const double bare = both.rate();
    const double ours = expected / scan_s;
    const double unpaced_s = std::max(1e-9, scan_s - paced_s);
    const double unpaced = expected / unpaced_s;
    // The embedding calls' time holds the bare rounds they waited for.
    const double busy_s = std::max(0.0, static_cast<double>(stats.infer_ms) / 1000.0 - bare_in_scan_s);
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);

    std::printf("indexing: %d photos, batch %zu, %u intra-op threads, %s, duty share %s\n", expected, batch, threads,
                in_process ? "in-process engine" : "CLIP worker process",
                std::getenv("QUILLMERE_BG_DUTY") ? std::getenv("QUILLMERE_BG_DUTY") : "default");
    std::printf("%-34s %10s\n", "figure", "value");
    std::printf("%-34s %10.1f\n", "full scan wall time (s)", scan_s);
    std::printf("%-34s %10.1f\n", "  bare rounds between batches (s)", bare_in_scan_s);
    std::printf("%-34s %10.1f\n", "  of which duty-cycle pauses (s)", stats.pause_ms / 1000.0);
    std::printf("%-34s %10.1f\n", "  of which governor pacing (s)", stats.pace_ms / 1000.0);
    std::printf("%-34s %10.1f\n", "  of which phase waits (s)", stats.phase_wait_ms / 1000.0);
    std::printf("%-34s %10.2f\n", "full scan photos/s", ours);
    std::printf("%-34s %10.2f\n", "full scan photos/s, pacing out", unpaced);
    std::printf("%-34s %10.1f\n", "model busy in the scan (s)", busy_s);
    std::printf("%-34s %10.2f\n", "  share of the unpaced wall time", busy_s / unpaced_s);
    std::printf("%-34s %10.2f\n", "  scan's own inference images/s", busy_s > 0 ? expected / busy_s : 0.0);
    std::printf("%-34s %10.2f\n", "provider alone images/s", provider.rate());
    std::printf("%-34s %10.2f\n", "bare images/s, first half's rounds", first_half.rate());
    std::printf("%-34s %10.2f\n", "bare images/s, second half's", second_half.rate());
    std::printf("%-34s %10.2f\n", "bare inference images/s", bare);
    std::printf("%-34s %10zu\n", "  bare rounds", bare_rounds.size());
    std::printf("%-34s %10.2f\n", "photo file opens per photo", open_count::photo_opens.load() / double(expected));
    std::size_t opened_more = 0;
    for (const auto& [path, n] : open_count::by_photo) opened_more += n > 2;
    std::printf("%-34s %10zu\n", "  photos opened more than twice", opened_more);
    std::printf("%-34s %10.2f\n", "data folder opens per photo", open_count::thumb_opens.load() / double(expected));
    for (const auto& [kind, n] : open_count::by_kind)
        if (n * 100 >= static_cast<std::uint64_t>(expected))  // from 0.01 a photo
            std::printf("  %-32s %10.2f\n", kind.c_str(), n / double(expected));
    std::printf("%-34s %10.2f\n", "EXIF parses per photo", open_count::exif_parses.load() / double(expected));
    // The text road after the scan, over photos that have their thumbnails now.
    const fs::path ocr_models = build / "resources" / "models";
    if (qm::ocr::ocr_models_present(ocr_models)) {
        constexpr int kTextPhotos = 20;
        qm::ocr::ocr_worker_process().store(true);
        if (auto loaded = qm::ocr::load_ocr_engine(ocr_models); loaded && qm::ocr::loaded_ocr_engine()) {
            open_count::reset();
            open_count::on = true;
            for (int i = 0; i < kTextPhotos; ++i) {
                qm::media::PhotoFile photo((photos / "d0" / ("IMG_" + std::to_string(10000 + i) + ".jpg")).string());
                (void)qm::ocr::ocr_image_file(photo, data / "thumbnails");
            }
            open_count::on = false;
            std::printf("%-34s %10.2f\n", "text road: photo opens per photo", open_count::photo_opens.load() / double(kTextPhotos));
            std::printf("%-34s %10.2f\n", "  thumbnail opens per photo", open_count::thumb_opens.load() / double(kTextPhotos));
            std::printf("%-34s %10.2f\n", "  EXIF parses per photo", open_count::exif_parses.load() / double(kTextPhotos));
        }
    }
    std::printf("%-34s %10.1f\n", "peak resident memory (MiB)", usage.ru_maxrss / 1024.0);
    if (!in_process) std::printf("%-34s %10.1f\n", "  CLIP worker's peak (MiB)", children_peak_mib());
    std::printf("RATIO indexing_default %.3f\n", ours / bare);
    std::printf("RATIO indexing_unpaced %.3f\n", unpaced / bare);
    std::fflush(stdout);
    std::_Exit(0);  // the scheduler's threads and the engine stay up; nothing to tear down
}
