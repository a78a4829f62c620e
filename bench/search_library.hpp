// search_library: the library the search benchmarks run on: real database rows (dates over 24
// years, four cameras, five places) with the themed vectors of bench_library, written once into
// the build tree (bench-data/search-<rows>) and reopened as the process-wide database and vector
// store on later runs; and the executors of the dispatcher the benchmarks call commands through.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "app/ipc/ipc_dispatcher.hpp"
#include "core/runtime.hpp"
#include "db/photo_library.hpp"
#include "db/photo_lookup.hpp"
#include "db/sql/library_database.hpp"
#include "bench_library.hpp"

namespace bench {

// The executors a dispatcher of these benchmarks runs on: the process runtime's, as in the application.
inline qm::app::Executors runtime_executors(qm::core::Runtime* rt) {
    return {[rt](qm::app::Job job) { boost::asio::post(rt->io(), std::move(job)); },
            [rt](qm::app::Job job) { boost::asio::post(rt->blocking(), std::move(job)); }};
}

inline qm::Result<void> write_search_library(qm::db::PhotoLibrary& facade, std::size_t rows) {
    constexpr std::size_t kBatch = 5000;
    const char* cameras[] = {"Canon EOS R5", "iPhone 15 Pro", "X100V", "Pixel 8"};
    const char* cities[] = {"杭州", "上海", "北京", "成都", ""};
    for (std::size_t start = 0; start < rows; start += kBatch) {
        std::vector<qm::db::PhotoRecord> batch;
        for (std::size_t i = start; i < std::min(rows, start + kBatch); ++i) {
            qm::db::PhotoRecord r;
            r.file.image_id = "img-" + std::to_string(i);
            r.file.path = "/library/" + std::to_string(2000 + i % 24) + "/IMG_" + std::to_string(i) + ".jpg";
            r.meta.datetime = fmt::format("{}-{:02}-{:02} {:02}:{:02}:00", 2000 + i % 24, 1 + i % 12, 1 + i % 28, i % 24,
                                          i % 60);
            r.meta.camera = cameras[i % 4];
            r.meta.location = cities[i % 5];
            r.meta.width = 4000;
            r.meta.height = 3000;
            r.has_embedding = true;
            r.embedding = library_vector(i);
            batch.push_back(std::move(r));
        }
        if (auto added = facade.add_photos(batch); !added) return added;
    }
    return {};
}

// Opens (writing it first when missing) the library of `rows` photos under `build`; false after
// printing why, prefixed with `who`.
inline bool open_search_library(const std::filesystem::path& build, std::size_t rows, const char* who) {
    const std::filesystem::path data = build / "bench-data" / ("search-" + std::to_string(rows));
    std::filesystem::create_directories(data);
    if (auto opened = qm::db::init_read_db(data / "photo_db.sqlite"); !opened) {
        std::fprintf(stderr, "%s: database: %s\n", who, opened.error().message.c_str());
        return false;
    }
    qm::db::LibraryDatabase& db = *qm::db::read_db();
    auto store = qm::db::open_shared_vector_store(db, data);
    if (!store) {
        std::fprintf(stderr, "%s: vectors: %s\n", who, store.error().message.c_str());
        return false;
    }
    const auto have = qm::db::count_all_photos(db);
    if (have && static_cast<std::size_t>(*have) == rows && (*store)->current_snapshot()->live_rows() == rows) return true;
    if (have && *have != 0) {
        std::fprintf(stderr, "%s: %s holds another library; remove it and run again\n", who, data.c_str());
        return false;
    }
    const auto start = Clock::now();
    if (auto built = write_search_library(qm::db::PhotoLibrary::shared(), rows); !built) {
        std::fprintf(stderr, "%s: library: %s\n", who, built.error().message.c_str());
        return false;
    }
    std::printf("library of %zu rows written in %.1f s\n", rows, ms(Clock::now() - start) / 1000.0);
    return true;
}

}  // namespace bench
