// clip_embed: images per second of the ViT-B/16-shaped image encoder (random weights) on the
// CPU provider, batches of 1, 4 and 8: through the in-process engine (embed_images_rgb),
// through the CLIP worker pool (this program started again as `--clip-worker`, requests as
// the application sends them, Base64 included) and through a bare ONNX Runtime session with
// the same options on tensors prepared beforehand; the three take turns of two seconds. Also
// the preprocessing cost of one 1024×768 photo against the inference time of one image. And the
// text tower (BERT-base shaped): a short query's four prompts through the engine (tokenizing
// included) against a bare session on them tokenized beforehand, in turns as above.
// Last lines: RATIO engine_b<N> and RATIO pool_b<N>, each ÷ the bare session, and RATIO engine_text_b4.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <vips/vips.h>

#include "core/process_env.hpp"
#include "core/shared_state.hpp"
#include "ml/engine/clip_engine.hpp"
#include "ml/worker/clip_worker.hpp"
#include "ml/worker/clip_worker_pool.hpp"
#include "ml/worker/clip_worker_protocol.hpp"
#include "ml/engine/clip_session.hpp"
#include "ml/engine/image_preprocess.hpp"
#include "ml/runtime/ort_runtime.hpp"
#include "service/search/query_embedding.hpp"
#include "text_tower.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Runs `once` (which handles `per_call` images) until at least `min_images` images and
// `min_seconds` have passed, after one warm-up call; images per second.
template <class F>
double images_per_second(F&& once, std::size_t per_call, std::size_t min_images, double min_seconds) {
    once();
    std::size_t done = 0;
    const auto t0 = Clock::now();
    while (done < min_images || seconds_since(t0) < min_seconds) {
        once();
        done += per_call;
    }
    return static_cast<double>(done) / seconds_since(t0);
}

// Time spent in one road's calls, and the images they handled.
struct Road {
    double seconds = 0;
    std::size_t images = 0;
    double rate() const { return seconds > 0 ? static_cast<double>(images) / seconds : 0; }
};

// The roads take turns of `turn_seconds` each (whole calls, after one warm-up call each) until
// every road has had `min_seconds` and `min_images`: a shared machine's load then falls on all
// of them alike, where a few rounds of best-of swung the ratios by ±10%. Turns rather than
// single calls: switching sessions at every call slowed each of them.
template <std::size_t N>
std::array<Road, N> interleaved(const std::array<std::function<void()>, N>& roads, std::size_t per_call,
                                std::size_t min_images, double min_seconds, double turn_seconds) {
    for (const auto& once : roads) once();
    std::array<Road, N> out{};
    const auto enough = [&] {
        return std::all_of(out.begin(), out.end(),
                           [&](const Road& r) { return r.images >= min_images && r.seconds >= min_seconds; });
    };
    while (!enough()) {
        for (std::size_t i = 0; i < N; ++i) {
            const auto t0 = Clock::now();
            do {
                roads[i]();
                out[i].images += per_call;
            } while (seconds_since(t0) < turn_seconds);
            out[i].seconds += seconds_since(t0);
        }
    }
    return out;
}

std::vector<std::uint8_t> noisy_rgb(std::mt19937& rng, std::size_t bytes) {
    std::vector<std::uint8_t> b(bytes);
    std::uniform_int_distribution<int> d(0, 255);
    for (auto& x : b) x = static_cast<std::uint8_t>(d(rng));
    return b;
}

std::vector<std::uint8_t> jpeg_photo(std::mt19937& rng) {
    auto px = noisy_rgb(rng, 1024 * 768 * 3);
    VipsImage* im = vips_image_new_from_memory_copy(px.data(), px.size(), 1024, 768, 3, VIPS_FORMAT_UCHAR);
    void* buf = nullptr;
    std::size_t len = 0;
    vips_jpegsave_buffer(im, &buf, &len, "Q", 85, nullptr);
    g_object_unref(im);
    std::vector<std::uint8_t> out(static_cast<std::uint8_t*>(buf), static_cast<std::uint8_t*>(buf) + len);
    g_free(buf);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    qm::core::prepare_process_environment();  // before any thread
    if (argc > 2 && std::string_view(argv[1]) == "--clip-worker") {
        (void)qm::ml::run_clip_worker(argv[2]);
        return 0;
    }
    const fs::path build = argc > 1 ? fs::path(argv[1]) : fs::path(QM_BENCH_BINARY_DIR);
    const fs::path models = build / "fixtures" / "clip-vit-b16";
    // Before any thread exists: the runtime library of this build, and a data folder of its
    // own so the provider choice never reads or writes the user's config.json.
    setenv("XDG_DATA_HOME", (build / "bench-data").c_str(), 1);
    if (!std::getenv("ORT_DYLIB_PATH")) {
        setenv("ORT_DYLIB_PATH", (build / "resources" / "onnxruntime" / "libonnxruntime.so").c_str(), 1);
    }
    qm::core::clip_child_process().store(true);  // the engine in this process
    if (auto ok = qm::ml::in_process_clip().load(models); !ok) {
        std::fprintf(stderr, "clip_embed: engine: %s\n", ok.error().message.c_str());
        return 1;
    }
    const unsigned threads = qm::ml::intra_threads_for(qm::core::logical_cores());

    // The bare session: the same CPU options as the engine's, driven directly.
    Ort::SessionOptions options;
    options.SetGraphOptimizationLevel(ORT_ENABLE_EXTENDED);
    options.SetIntraOpNumThreads(static_cast<int>(threads));
    options.AddConfigEntry("session.intra_op.allow_spinning", "0");
    options.DisableCpuMemArena();
    Ort::Session bare(qm::ml::ort_env(), (models / "image_encoder_dml.onnx").c_str(), options);
    auto memory = Ort::MemoryInfo::CreateCpu(OrtDeviceAllocator, OrtMemTypeCPU);
    const char* in_name = "pixel_values";
    const char* out_name = "out_embedding";

    // The worker pool, with this program as the worker.
    qm::ml::ClipWorkerPoolOptions pool_options;
    pool_options.command = [](const fs::path& dir) -> qm::Result<qm::platform::SpawnOptions> {
        qm::platform::SpawnOptions o;
        o.args = {"--clip-worker", dir.string()};
        o.in = qm::platform::StdStream::pipe;
        o.out = qm::platform::StdStream::pipe;
        o.err = qm::platform::StdStream::null;
        return o;
    };
    qm::ml::ClipWorkerPool pool(pool_options);
    if (auto ok = pool.ensure(models); !ok) {
        std::fprintf(stderr, "clip_embed: worker: %s\n", ok.error().message.c_str());
        return 1;
    }

    std::mt19937 rng(42);
    std::printf("clip_embed: ViT-B/16-shaped image encoder, CPU, %u intra-op threads\n", threads);
    std::printf("%-6s %14s %14s %14s %8s %8s\n", "batch", "engine img/s", "pool img/s", "bare img/s", "engine", "pool");
    std::vector<std::pair<int, double>> ratios, pool_ratios;
    double per_image_inference_s = 0;
    for (int batch : {1, 4, 8}) {
        std::vector<std::vector<std::uint8_t>> rgb;
        for (int i = 0; i < batch; ++i) rgb.push_back(noisy_rgb(rng, qm::ml::kClipRgbBytes));
        std::vector<float> tensor(static_cast<std::size_t>(batch) * qm::ml::kClipImageValues);
        for (int i = 0; i < batch; ++i)
            qm::ml::rgb_to_planar(rgb[i], std::span<float>(tensor).subspan(i * qm::ml::kClipImageValues, qm::ml::kClipImageValues));
        const std::array<std::int64_t, 4> shape{batch, 3, 224, 224};

        bool failed = false;
        auto engine_once = [&] {
            if (!qm::ml::in_process_clip().embed_images_rgb(rgb)) failed = true;
        };
        auto bare_once = [&] {
            auto input = Ort::Value::CreateTensor<float>(memory, tensor.data(), tensor.size(), shape.data(), shape.size());
            auto out = bare.Run(Ort::RunOptions{nullptr}, &in_name, &input, 1, &out_name, 1);
        };
        auto pool_once = [&] {
            qm::ml::ImagesRgbRequest request;
            for (const auto& b : rgb) request.items.push_back(qm::ml::base64_encode(b));
            if (!pool.request(qm::ml::ReqKind{std::move(request)})) failed = true;
        };
        const auto roads = interleaved<3>({engine_once, pool_once, bare_once}, static_cast<std::size_t>(batch), 64, 20.0, 2.0);
        const double engine = roads[0].rate(), pool_ips = roads[1].rate(), bare_ips = roads[2].rate();
        if (failed) {
            std::fprintf(stderr, "clip_embed: engine inference failed\n");
            return 1;
        }
        if (batch == 1) per_image_inference_s = 1.0 / bare_ips;
        ratios.emplace_back(batch, engine / bare_ips);
        pool_ratios.emplace_back(batch, pool_ips / bare_ips);
        std::printf("%-6d %14.2f %14.2f %14.2f %8.3f %8.3f\n", batch, engine, pool_ips, bare_ips, engine / bare_ips,
                    pool_ips / bare_ips);
    }

    const auto photo = jpeg_photo(rng);
    std::vector<float> slot(qm::ml::kClipImageValues);
    const double prep_ips = images_per_second([&] { (void)qm::ml::preprocess_image(0, photo, slot); }, 1, 20, 1.0);
    std::printf("preprocess 1024x768 JPEG: %.2f ms/image, inference (batch 1): %.2f ms/image, share %.1f%%\n",
                1000.0 / prep_ips, 1000.0 * per_image_inference_s, 100.0 * (1.0 / prep_ips) / per_image_inference_s);

    const std::vector<std::string> prompts = qm::service::query_prompts("海边的日落");
    bench::TokenizedPrompts tokens = bench::tokenize_prompts(models, prompts);
    bench::BareTextSession bare_text(models);
    bool text_failed = false;
    volatile float sink = 0;
    const auto text = interleaved<2>({[&] { text_failed |= !qm::ml::in_process_clip().embed_texts(prompts); },
                                      [&] { sink = bare_text.run(tokens); }},
                                     prompts.size(), 40, 10.0, 1.0);
    if (text_failed) {
        std::fprintf(stderr, "clip_embed: text inference failed\n");
        return 1;
    }
    std::printf("text tower, %zu prompts a call: engine %.1f ms a call, bare %.1f ms a call, ratio %.3f\n", prompts.size(),
                1000.0 * prompts.size() / text[0].rate(), 1000.0 * prompts.size() / text[1].rate(),
                text[0].rate() / text[1].rate());
    for (auto [batch, r] : ratios) std::printf("RATIO engine_b%d %.3f\n", batch, r);
    for (auto [batch, r] : pool_ratios) std::printf("RATIO pool_b%d %.3f\n", batch, r);
    std::printf("RATIO engine_text_b%zu %.3f\n", prompts.size(), text[0].rate() / text[1].rate());
    return 0;
}
