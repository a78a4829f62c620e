// bench_photos: generated photo sets for the image benchmarks (noisy gradients saved by libvips
// as JPEG, PNG, WebP or HEIF), made once into the build tree and reused between runs.
#pragma once

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <vips/vips.h>

namespace bench {

namespace fs = std::filesystem;

// A picture: a smooth gradient under strong noise (a 12 MP JPEG weighs 2-4 MB).
inline bool make_photo(const fs::path& path, int w, int h, unsigned seed) {
    VipsImage* noise = nullptr;
    VipsImage* xyz = nullptr;
    VipsImage* grad = nullptr;
    VipsImage* sum = nullptr;
    VipsImage* rgb = nullptr;
    VipsImage* out = nullptr;
    bool ok = vips_gaussnoise(&noise, w, h, "sigma", 14.0, "mean", 0.0, "seed", static_cast<int>(seed), nullptr) == 0 &&
              vips_xyz(&xyz, w, h, nullptr) == 0;
    if (ok) {
        double a[] = {200.0 / w, 150.0 / h};
        double b[] = {30.0, 20.0};
        ok = vips_linear(xyz, &grad, a, b, 2, nullptr) == 0;
    }
    if (ok) {
        VipsImage* band = nullptr;
        ok = vips_extract_band(grad, &band, 0, nullptr) == 0;
        if (ok) {
            ok = vips_add(band, noise, &sum, nullptr) == 0;
            g_object_unref(band);
        }
    }
    if (ok) {
        VipsImage* parts[3] = {sum, sum, sum};
        VipsImage* joined = nullptr;
        ok = vips_bandjoin(parts, &joined, 3, nullptr) == 0 && vips_cast_uchar(joined, &rgb, nullptr) == 0;
        if (joined) g_object_unref(joined);
    }
    if (ok) {
        const std::string ext = path.extension().string();
        if (ext == ".png") ok = vips_pngsave(rgb, path.c_str(), "compression", 1, nullptr) == 0;
        else if (ext == ".webp") ok = vips_webpsave(rgb, path.c_str(), "Q", 85, nullptr) == 0;
        else if (ext == ".heic") ok = vips_heifsave(rgb, path.c_str(), "Q", 70, "compression", VIPS_FOREIGN_HEIF_COMPRESSION_HEVC, nullptr) == 0;
        else ok = vips_jpegsave(rgb, path.c_str(), "Q", 88, nullptr) == 0;
    }
    for (VipsImage* im : {noise, xyz, grad, sum, rgb, out})
        if (im) g_object_unref(im);
    if (!ok) {
        std::fprintf(stderr, "generate %s: %s\n", path.c_str(), vips_error_buffer());
        vips_error_clear();
    }
    return ok;
}

// The file name and pixel size of photo i of a set.
struct PhotoPlan {
    std::string ext;
    int width, height;
};
using PhotoMix = PhotoPlan (*)(int i);

// Mostly 12 MP JPEGs; some PNG, WebP and HEIF at 4 MP.
inline PhotoPlan thumbnail_mix(int i) {
    if (i % 20 == 7) return {".png", 2400, 1800};
    if (i % 20 == 13) return {".webp", 2400, 1800};
    if (i % 20 == 17) return {".heic", 2400, 1800};
    return {".jpg", 4000, 3000};
}

// Made once into `dir` (kept between runs); the files that exist, sorted.
inline std::vector<fs::path> generate(const fs::path& dir, int count, PhotoMix mix) {
    fs::create_directories(dir);
    std::vector<fs::path> files;
    std::vector<PhotoPlan> plans;
    for (int i = 0; i < count; ++i) {
        plans.push_back(mix(i));
        files.push_back(dir / ("photo_" + std::to_string(i) + plans.back().ext));
    }
    std::vector<std::thread> workers;
    std::mutex m;
    std::size_t next = 0;
    const unsigned width = std::max(1u, std::thread::hardware_concurrency());
    std::vector<fs::path> made;
    for (unsigned t = 0; t < width; ++t)
        workers.emplace_back([&] {
            for (;;) {
                std::size_t i;
                {
                    std::lock_guard l(m);
                    if (next >= files.size()) return;
                    i = next++;
                }
                const bool exists = fs::exists(files[i]) && fs::file_size(files[i]) > 51'200;
                if (exists || make_photo(files[i], plans[i].width, plans[i].height, static_cast<unsigned>(i + 1))) {
                    std::lock_guard l(m);
                    made.push_back(files[i]);
                }
            }
        });
    for (auto& w : workers) w.join();
    std::sort(made.begin(), made.end());
    return made;
}

}  // namespace bench
