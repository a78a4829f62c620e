// bench_library: what the library benchmarks share: themed unit vectors that stand for a real
// library's photos (they gather around 64 themes, so a query finds close neighbours), the timing
// helpers, and an embedding provider that answers texts only, from vectors planned beforehand.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ml/engine/clip_engine.hpp"
#include "ml/provider.hpp"

namespace bench {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kDim = 512;

inline std::uint64_t splitmix(std::uint64_t& state) {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// Photo i's vector into v (kDim values).
inline void library_vector(std::uint64_t i, float* v) {
    std::uint64_t state = i * 0x2545F4914F6CDD1Dull + 7;
    std::uint64_t theme_state = (i % 64) * 0x9E3779B97F4A7C15ull + 3;
    float norm = 0;
    for (std::size_t j = 0; j < kDim; ++j) {
        const double theme = static_cast<double>(splitmix(theme_state) >> 11) * 0x1p-53 * 2.0 - 1.0;
        const double noise = static_cast<double>(splitmix(state) >> 11) * 0x1p-53 * 2.0 - 1.0;
        v[j] = static_cast<float>(theme + 0.8 * noise);
        norm += v[j] * v[j];
    }
    for (std::size_t j = 0; j < kDim; ++j) v[j] /= std::sqrt(norm);
}

inline std::vector<float> library_vector(std::uint64_t i) {
    std::vector<float> v(kDim);
    library_vector(i, v.data());
    return v;
}

inline Clock::duration percentile(std::vector<Clock::duration> v, double p) {
    std::sort(v.begin(), v.end());
    const std::size_t i = std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5));
    return v[i];
}

inline double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Our side's and the baseline's times of `rounds` rounds, after `warm_up` rounds not counted: the
// side that goes first alternates, so a shared machine's load hits both alike. `prepare(i)` runs
// before round i's clock starts.
struct RoundTimes {
    std::vector<Clock::duration> ours, base;
};
template <class Prepare, class Ours, class Base>
RoundTimes alternate_rounds(int rounds, int warm_up, Prepare&& prepare, Ours&& ours, Base&& base) {
    RoundTimes out;
    for (int i = 0; i < rounds + warm_up; ++i) {
        prepare(i);
        Clock::duration to, tb;
        const auto t0 = Clock::now();
        if (i % 2 == 0) {
            ours(i);
            const auto t1 = Clock::now();
            base(i);
            to = t1 - t0;
            tb = Clock::now() - t1;
        } else {
            base(i);
            const auto t1 = Clock::now();
            ours(i);
            tb = t1 - t0;
            to = Clock::now() - t1;
        }
        if (i < warm_up) continue;
        out.ours.push_back(to);
        out.base.push_back(tb);
    }
    return out;
}

// The searches' embedding provider: each benchmark says how a text becomes its planned vector;
// everything else is refused.
class PlannedQueries : public qm::ml::EmbeddingProvider {
public:
    std::string_view name() const override { return "planned"; }
    bool is_remote() const override { return false; }
    const qm::ml::ModelInfo& model_info() const override { return qm::ml::kClipModelInfo; }
    std::size_t dim() const override { return kDim; }
    qm::Result<std::vector<qm::ml::Embedding>> embed_texts(std::span<const std::string>) const override { return none(); }
    qm::Result<qm::ml::Embedding> embed_image(std::span<const std::uint8_t>) const override { return none(); }
    qm::Result<std::vector<qm::ml::Embedding>> embed_images(std::span<const std::vector<std::uint8_t>>) const override {
        return none();
    }
    qm::Result<qm::ml::Embedding> embed_image_rgb(std::span<const std::uint8_t>) const override { return none(); }
    qm::Result<std::vector<qm::ml::Embedding>> embed_images_rgb(std::span<const std::vector<std::uint8_t>>) const override {
        return none();
    }
    std::string execution_provider() const override { return "CPU"; }

protected:
    static std::unexpected<qm::Error> none() { return qm::fail("not planned"); }
};

}  // namespace bench
