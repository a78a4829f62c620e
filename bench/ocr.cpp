// ocr: photos per second through the whole text-recognition pipeline (two --ocr-worker
// children: decode, pre-screens, detection post-processing, crops, recognition, CTC decoding,
// the pipes) against bare inference in this process: two engines with the same sessions and
// threads as the workers run detection and recognition on the tensors the pipeline feeds
// them, prepared beforehand. Also the share of the generated lines read exactly, and how often
// the text road opens each photo and its thumbnail and parses EXIF data (ocr_image_file in this
// process over the photos with their thumbnails; counted by standing in for the C library's
// open calls, never in the product).
// Usage: ocr   (60 generated photos: receipts, signs, dense pages, blank pages; an untimed pass
//              of each side, then three timed rounds, QM_BENCH_OCR_ROUNDS=N for another count)
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include "core/runtime.hpp"
#include "media/decode/image_decoder.hpp"
#include "media/decode/photo_file.hpp"
#include "media/thumbnails/blurhash_cache.hpp"
#include "media/thumbnails/thumbnail_cache.hpp"
#include "media/thumbnails/thumbnail_task.hpp"
#include "ocr/ocr_engine.hpp"
#include "ocr/ocr_worker_pool.hpp"
#include "ocr/paddle_ocr_engine.hpp"
#include "platform/file_io.hpp"
#include "platform/processors.hpp"

#include "open_count.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace qm;

namespace {

constexpr int kPhotos = 60;
const fs::path kBin = QM_BENCH_BINARY_DIR;

struct Photo {
    fs::path path;
    std::vector<std::string> lines;  // what was rendered, top to bottom
};

std::vector<std::string> photo_lines(int i) {
    static const char* items[] = {"咖啡", "面包", "牛奶", "Apple", "Bread", "Coffee", "鸡蛋", "Butter"};
    static const char* signs[] = {"出口 EXIT", "停车场", "OPEN 24H", "禁止吸烟", "Platform 3", "图书馆"};
    switch (i % 4) {
        case 0: {  // receipt
            std::vector<std::string> l{"收据 No." + std::to_string(1000 + i)};
            for (int k = 0; k < 4; ++k) l.push_back(fmt::format("{} {}.{:02}", items[(i + k) % 8], 3 + (i * 7 + k) % 40, (i * 13 + k * 7) % 100));
            l.push_back(fmt::format("Total {}.50", 20 + i));
            return l;
        }
        case 1: return {signs[i % 6]};  // sign
        case 2: {  // dense page
            std::vector<std::string> l;
            for (int k = 0; k < 12; ++k) l.push_back(fmt::format("第{}行 line {} text {}", k + 1, k + 1, (i + k) % 97));
            return l;
        }
        default: return {};  // blank page
    }
}

bool run(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

std::vector<Photo> make_photos(const fs::path& dir) {
    fs::create_directories(dir);
    std::vector<Photo> photos;
    for (int i = 0; i < kPhotos; ++i) {
        Photo p{dir / fmt::format("photo_{:02}.jpg", i), photo_lines(i)};
        if (!fs::exists(p.path)) {
            const fs::path page = dir / "page.png";
            if (!fs::exists(page)) {
                run(fmt::format("convert -size 1280x960 xc:'#f3f1ec' -seed 3 -attenuate 0.25 +noise Gaussian '{}'", page.string()));
            }
            if (p.lines.empty()) {
                run(fmt::format("convert '{}' -quality 90 '{}'", page.string(), p.path.string()));
            } else {
                const fs::path txt = dir / "lines.txt", png = dir / "lines.png";
                std::ofstream out(txt);
                for (const auto& l : p.lines) out << l << "\n";
                out.close();
                const int size = i % 4 == 1 ? 64 : i % 4 == 2 ? 22 : 30;
                run(fmt::format("pango-view --no-display --font='Noto Sans CJK SC {}' --margin=16 --dpi=96 "
                                "--background=white --foreground=black --line-spacing=1.3 --output='{}' '{}'",
                                size, png.string(), txt.string()));
                run(fmt::format("convert '{}' '{}' -geometry +{}+{} -compose Multiply -composite -quality 90 '{}'",
                                page.string(), png.string(), 60 + (i * 37) % 200, 40 + (i * 53) % 150, p.path.string()));
            }
        }
        photos.push_back(std::move(p));
    }
    return photos;
}

// What the pipeline feeds the models for one photo, prepared beforehand.
struct Tensors {
    ocr::DetInput det;
    std::vector<ocr::CropTensor> crops;
};

Tensors prepare(const ocr::PaddleOcrEngine& engine, const fs::path& path) {
    auto bytes = platform::read_file(path);
    std::vector<std::uint8_t> b(bytes->begin(), bytes->end());
    auto image = media::decode_image_bytes(b, path);
    auto scaled = ocr::scale_for_ocr(std::move(*image), 1280);
    Tensors t{*ocr::prepare_det_input(*scaled), {}};
    auto boxes = engine.detect(*scaled, ocr::kFullReadBoxThreshold);
    std::vector<ocr::Quad> quads;
    for (const auto& box : *boxes) quads.push_back(box.corners);
    if (quads.empty()) {
        const float w = static_cast<float>(scaled->width), h = static_cast<float>(scaled->height);
        quads.push_back({ocr::PointF{0, 0}, ocr::PointF{w - 1, 0}, ocr::PointF{w - 1, h - 1}, ocr::PointF{0, h - 1}});
    }
    const auto& g = engine.rec_geometry();
    for (const auto& q : quads) {
        if (auto crop = ocr::crop_text_region(*scaled, q, g.height, g.fixed_width)) t.crops.push_back(std::move(*crop));
    }
    return t;
}

std::string load_average() {
    auto text = platform::read_file("/proc/loadavg");
    if (!text) return "?";
    std::string t = *text;
    if (auto sp = t.find(' ', t.find(' ', t.find(' ') + 1) + 1); sp != std::string::npos) t.resize(sp);
    return t;
}

}  // namespace

int main() {
    const fs::path data = kBin / "bench-ocr";
    ::setenv("XDG_DATA_HOME", (data / "xdg").c_str(), 1);  // before any thread: the workers' data folder
    ::setenv("ORT_DYLIB_PATH", (kBin / "resources" / "onnxruntime" / "libonnxruntime.so").c_str(), 0);
    const fs::path models = kBin / "resources" / "models";
    const fs::path exe = kBin / "quillmere";
    // Rounds alternate which side goes first, so a machine whose load drifts during the run
    // weighs on both sides alike; the ratio is over all rounds.
    int rounds = 3;
    if (const char* r = std::getenv("QM_BENCH_OCR_ROUNDS"); r && std::atoi(r) > 0) rounds = std::atoi(r);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // the table line by line, also into a file
    std::printf("generating %d photos...\n", kPhotos);
    const auto photos = make_photos(data / "photos");
    std::printf("load average at start: %s\n", load_average().c_str());

    // Ours: the pool's two workers, kept busy by as many requesters as the backfill would use.
    ocr::OcrPoolOptions options;
    options.program = exe;
    auto pool = ocr::OcrWorkerPool::start(models, options);
    if (!pool) {
        std::fprintf(stderr, "no OCR worker could be started (%s)\n", exe.c_str());
        return 1;
    }
    (void)pool->recognise(photos[0].path.string());  // both workers loaded before the clock starts
    (void)pool->recognise(photos[1].path.string());
    std::atomic<int> exact{0}, expected{0};
    auto run_pipeline = [&](bool count_lines) {
        std::atomic<int> next{0};
        const auto t0 = Clock::now();
        std::vector<std::thread> requesters;
        for (int r = 0; r < 4; ++r) {
            requesters.emplace_back([&] {
                for (int i; (i = next.fetch_add(1)) < kPhotos;) {
                    auto lines = pool->recognise(photos[i].path.string());
                    if (!count_lines) continue;
                    expected += static_cast<int>(photos[i].lines.size());
                    if (!lines) continue;
                    for (const auto& want : photos[i].lines) {
                        for (const auto& got : *lines) {
                            if (got.text == want) {
                                ++exact;
                                break;
                            }
                        }
                    }
                }
            });
        }
        for (auto& t : requesters) t.join();
        return std::chrono::duration<double>(Clock::now() - t0).count();
    };

    // Baseline: two in-process engines (the workers' sessions and threads), bare model runs.
    auto read = [](const fs::path& p) {
        auto s = platform::read_file(p);
        return std::vector<std::uint8_t>(s->begin(), s->end());
    };
    const auto det = read(models / ocr::kDetModelFile), rec = read(models / ocr::kRecModelFile),
               dict = read(models / ocr::kDictFile);
    std::vector<std::shared_ptr<ocr::PaddleOcrEngine>> engines;
    for (int k = 0; k < 2; ++k) {
        auto e = ocr::PaddleOcrEngine::create(det, rec, dict);
        if (!e) {
            std::fprintf(stderr, "engine: %s\n", e.error().display().c_str());
            return 1;
        }
        engines.push_back(std::move(*e));
    }
    // Where a photo's time goes outside the models, single-threaded, on one photo of each kind.
    {
        double decode = 0, det_pre = 0, det_model = 0, det_post = 0, crop = 0, rec_model = 0, rec_post = 0;
        const auto& e = *engines[0];
        const std::vector<std::string> keys(6625, "x");  // as many as the model's classes: nothing dropped
        auto ms = [](Clock::time_point a) { return std::chrono::duration<double, std::milli>(Clock::now() - a).count(); };
        for (int i = 0; i < 8; ++i) {
            auto t = Clock::now();
            auto b = read(photos[i].path);
            auto image = media::decode_image_bytes(b, photos[i].path);
            auto scaled = ocr::scale_for_ocr(std::move(*image), 1280);
            decode += ms(t);
            t = Clock::now();
            auto in = ocr::prepare_det_input(*scaled);
            det_pre += ms(t);
            t = Clock::now();
            auto out = e.run_detection(*in);
            det_model += ms(t);
            t = Clock::now();
            auto boxes = ocr::boxes_from_map(out->values, static_cast<std::uint32_t>(out->shape[3]),
                                             static_cast<std::uint32_t>(out->shape[2]), *in, ocr::kFullReadBoxThreshold);
            det_post += ms(t);
            for (const auto& box : boxes) {
                t = Clock::now();
                auto c = ocr::crop_text_region(*scaled, box.corners, 48, std::nullopt);
                crop += ms(t);
                if (!c) continue;
                t = Clock::now();
                auto r = e.run_recognition(*c);
                rec_model += ms(t);
                t = Clock::now();
                (void)ocr::ctc_decode(r->values, static_cast<std::size_t>(r->shape[1]), static_cast<std::size_t>(r->shape[2]), keys);
                rec_post += ms(t);
            }
        }
        std::printf("per photo (ms, 8 photos, one thread): decode+scale %.1f, det input %.1f, det model %.1f, "
                    "det post %.1f, crops %.1f, rec model %.1f, ctc %.1f\n",
                    decode / 8, det_pre / 8, det_model / 8, det_post / 8, crop / 8, rec_model / 8, rec_post / 8);
    }
    std::vector<Tensors> tensors;
    for (const auto& p : photos) tensors.push_back(prepare(*engines[0], p.path));
    // Each worker child recognises in a data-parallel pool of its own; so does each bare engine.
    std::vector<std::unique_ptr<tbb::task_arena>> arenas;
    for (int k = 0; k < 2; ++k) {
        arenas.push_back(std::make_unique<tbb::task_arena>(
            static_cast<int>(core::data_parallel_pool_size(platform::logical_core_count()))));
    }
    auto run_bare = [&] {
        std::atomic<int> bnext{0};
        const auto t1 = Clock::now();
        std::vector<std::thread> bare;
        for (int k = 0; k < 2; ++k) {
            bare.emplace_back([&, k] {
                const auto& e = *engines[k];
                for (int i; (i = bnext.fetch_add(1)) < kPhotos;) {
                    (void)e.run_detection(tensors[i].det);
                    const auto& crops = tensors[i].crops;
                    arenas[k]->execute([&] {
                        tbb::parallel_for(std::size_t{0}, crops.size(), [&](std::size_t c) { (void)e.run_recognition(crops[c]); });
                    });
                }
            });
        }
        for (auto& t : bare) t.join();
        return std::chrono::duration<double>(Clock::now() - t1).count();
    };

    // A first untimed pass of each side: every recognition width has met both sides' sessions
    // once (a new input shape costs the runtime extra work), and the pipeline's lines are counted.
    (void)run_pipeline(true);
    (void)run_bare();
    double ours_s = 0, bare_s = 0;
    std::printf("%-8s %12s %12s %8s  %s\n", "round", "pipeline/s", "bare/s", "ratio", "load average");
    for (int r = 0; r < rounds; ++r) {
        double o = 0, b = 0;
        if (r % 2 == 1) {
            o = run_pipeline(false);
            b = run_bare();
        } else {
            b = run_bare();
            o = run_pipeline(false);
        }
        ours_s += o;
        bare_s += b;
        std::printf("%-8d %12.2f %12.2f %8.3f  %s\n", r + 1, kPhotos / o, kPhotos / b, b / o, load_average().c_str());
    }
    pool.reset();

    // The text road's reads: each photo with its current thumbnail, through ocr_image_file.
    const fs::path thumbnails = data / "thumbnails";
    fs::create_directories(thumbnails);
    {
        const media::ThumbnailLayout layout(thumbnails);
        media::BlurhashCache cache(thumbnails / "blurhashes.json");
        for (const auto& p : photos)
            (void)media::run_thumbnail_task(p.path.string(), layout.thumbnail_path_for(p.path.string()), false,
                                            std::nullopt, cache);
    }
    ocr::ocr_worker_process().store(true);
    if (auto loaded = ocr::load_ocr_engine(models); !loaded || !ocr::loaded_ocr_engine()) {
        std::fprintf(stderr, "engine in this process: %s\n", loaded ? "models not usable" : loaded.error().message.c_str());
        return 1;
    }
    std::snprintf(open_count::photo_prefix, sizeof open_count::photo_prefix, "%s/", (data / "photos").c_str());
    std::snprintf(open_count::thumb_prefix, sizeof open_count::thumb_prefix, "%s/", thumbnails.c_str());
    open_count::on = true;
    for (const auto& p : photos) {
        media::PhotoFile photo(p.path.string());
        (void)ocr::ocr_image_file(photo, thumbnails);
    }
    open_count::on = false;

    const double ours = kPhotos * rounds / ours_s, base = kPhotos * rounds / bare_s;
    std::printf("%-34s %10s\n", "", "photos/s");
    std::printf("%-34s %10.2f\n", "pipeline (2 --ocr-worker children)", ours);
    std::printf("%-34s %10.2f\n", "bare inference (2 engines)", base);
    std::printf("lines read exactly: %d of %d (%.1f %%)\n", exact.load(), expected.load(),
                expected ? 100.0 * exact / expected : 0.0);
    std::printf("%-34s %10.2f\n", "photo file opens per photo", open_count::photo_opens.load() / double(kPhotos));
    std::printf("%-34s %10.2f\n", "thumbnail opens per photo", open_count::thumb_opens.load() / double(kPhotos));
    std::printf("%-34s %10.2f\n", "EXIF parses per photo", open_count::exif_parses.load() / double(kPhotos));
    std::printf("RATIO ocr %.3f\n", ours / base);
    return 0;
}
