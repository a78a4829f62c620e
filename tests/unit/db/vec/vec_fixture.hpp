// Shared pieces of the vector-store tests: a scratch data folder, a fake library database that
// journals compactions the way the real one does, and deterministic vectors.
#pragma once

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "db/vec/half_float.hpp"
#include "db/vec/vec_store.hpp"

namespace qm::db::testing {

class ScratchDir {
public:
    ScratchDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "qm-vec-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~ScratchDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path vec_file() const { return path_ / "vec.f16"; }

private:
    std::filesystem::path path_;
};

// A vector whose values are already halves, so what is stored equals what was given.
inline std::vector<float> test_vector(std::size_t dim, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> dist(0.0f, 1.0f);
    std::vector<float> v(dim);
    float norm = 0.0f;
    for (auto& x : v) {
        x = dist(rng);
        norm += x * x;
    }
    for (auto& x : v) x = f16_to_f32(f32_to_f16(x / std::sqrt(norm)));
    return v;
}

// Writes `rows` rows of test_vector(dim, seed_base + r), then `extra_bytes` stray bytes.
inline void write_vec_file(const std::filesystem::path& file, std::size_t dim, std::size_t rows,
                           std::uint32_t seed_base, std::size_t extra_bytes = 0) {
    std::vector<std::uint8_t> bytes(rows * dim * 2 + extra_bytes, 0xAB);
    for (std::size_t r = 0; r < rows; ++r) {
        const auto v = test_vector(dim, seed_base + static_cast<std::uint32_t>(r));
        encode_f16(v.data(), bytes.data() + r * dim * 2, dim);
    }
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
}

// The photos table as far as the vector store is concerned, with the compaction journal.
struct FakeLibrary final : CompactionJournal {
    struct Photo {
        std::int64_t vec_row = -1;
        bool has_embedding = false;
    };
    std::map<std::string, Photo> photos;
    bool pending = false;
    bool fail_commit = false;

    Result<bool> compaction_pending() override { return pending; }
    Result<void> commit_renumbering(const RowMap& old_to_new) override {
        if (fail_commit) return fail_text("database is locked");
        std::map<std::uint64_t, std::uint64_t> map(old_to_new.begin(), old_to_new.end());
        for (auto& [path, photo] : photos) {
            if (photo.vec_row < 0) continue;
            const auto it = map.find(static_cast<std::uint64_t>(photo.vec_row));
            photo.vec_row = it == map.end() ? -1 : static_cast<std::int64_t>(it->second);
        }
        pending = true;
        return {};
    }
    Result<void> clear_compaction_pending() override {
        pending = false;
        return {};
    }

    std::vector<VecRowEntry> entries() const {
        std::vector<VecRowEntry> out;
        for (const auto& [path, photo] : photos) out.push_back({path, photo.vec_row, photo.has_embedding});
        return out;
    }
};

}  // namespace qm::db::testing
