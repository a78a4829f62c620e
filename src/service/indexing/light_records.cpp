#include "service/indexing/light_records.hpp"

#include <atomic>
#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include <boost/asio/post.hpp>

#include "core/log/logger.hpp"
#include "core/photo_key.hpp"
#include "core/runtime.hpp"
#include "db/photo_lookup.hpp"
#include "db/photo_library.hpp"
#include "db/photo_writes.hpp"
#include "db/sql/library_database.hpp"
#include "media/decode/photo_file.hpp"
#include "media/decode/photo_metadata.hpp"
#include "service/indexing/blur_scores.hpp"
#include "service/indexing/embed_batch_job.hpp"
#include "service/indexing/model_wait.hpp"
#include "core/shared_state.hpp"
#include "service/library/folders/photo_discovery.hpp"
#include "service/library/changed_photos.hpp"

namespace qm::service {

namespace {

constexpr std::string_view kLog = "quillmere_lib::ml::embed_task";
constexpr std::string_view kThumbnailLog = "quillmere_lib::media::thumbnail";
constexpr std::uint64_t kProgressEvery = 20'000;
// As long as an automatic batch waits for the library at start-up.
constexpr std::chrono::seconds kLibraryWait{120};

}  // namespace

LightRecordStore app_light_record_store() {
    // Every write goes through the library: a pass that comes before it is open waits for it, as
    // the automatic batches do, and stores nothing when it does not open.
    const auto library = []() -> Result<db::LibraryDatabase*> {
        if (auto* shared = db::read_db()) return shared;
        if (!wait_for_library_open(kLibraryWait, [] { return core::embed_stop_requested().load(); }))
            return fail("the library is not open");
        if (auto* shared = db::read_db()) return shared;
        return fail("the library is not open");
    };
    LightRecordStore s;
    s.load_mtime_map = [library]() -> Result<std::unordered_map<std::string, double>> {
        auto db = library();
        if (!db) return std::unexpected(db.error());
        return db::get_path_mtime_map(**db);
    };
    s.write_batch = [library](std::span<const db::PhotoRecord> rows) -> Result<void> {
        if (auto db = library(); !db) return std::unexpected(db.error());
        auto added = db::PhotoLibrary::shared().add_light_rows(rows);
        // Thumbnails of the same run may have scored these photos before their rows existed.
        if (added) (void)blur_score_inbox().rows_written(rows);
        return added;
    };
    s.forget_changed = [library](std::span<const std::string> paths) -> Result<void> {
        auto db = library();
        if (!db) return std::unexpected(db.error());
        return forget_photo_content(media::thumbnail_layout(), *db, paths);
    };
    return s;
}

std::optional<db::PhotoRecord> light_record_for(const std::string& path) {
    // One open: the time and size from its stat, the EXIF from one parse, the stated size from the
    // header bytes already read for it.
    media::PhotoFile file(path);
    const auto mtime = file.mtime() ? file.mtime() : media::file_mtime_seconds(path);
    if (!mtime || !(*mtime > 0)) return std::nullopt;
    db::PhotoRecord r;
    r.file.path = path;
    r.file.mtime = *mtime;
    const auto exif = file.exif_meta();
    r.file.timestamp = exif.timestamp.value_or(*mtime);
    r.meta = media::stored_metadata(exif, r.file.timestamp, [&] { return file.header_size(); });
    r.file.file_size = static_cast<std::int64_t>(file.size().value_or(0));
    r.file.image_id = core::photo_key(path);
    // A photo moved before its vector is made is told from a new one by this alone.
    r.file.content_hash = file.content_fingerprint();
    return r;
}

namespace {

// Runs work(from, to) over [0, count) in up to kLightWorkers slices, each on a thread of its
// own, and waits for them. A worker that throws ends its own slice: the first such failure (or
// the lack of a thread for a worker) is answered.
std::optional<std::string> run_in_slices(std::size_t count, const std::function<void(std::size_t, std::size_t)>& work) {
    std::mutex failure_mutex;
    std::optional<std::string> failure;
    const auto note_failure = [&](std::string what) {
        std::lock_guard lock(failure_mutex);
        if (!failure) failure = std::move(what);
    };
    const auto worker = [&](std::size_t from, std::size_t to) {
        try {
            work(from, to);
        } catch (const std::exception& e) {
            note_failure(e.what());
        } catch (...) {
            note_failure("unknown exception");
        }
    };
    if (count == 0) return std::nullopt;
    const std::size_t chunk = std::max<std::size_t>(1, (count + kLightWorkers - 1) / kLightWorkers);
    {
        std::vector<std::jthread> workers;  // joined at the end of this block
        for (std::size_t from = 0; from < count; from += chunk) {
            try {
                workers.emplace_back(worker, from, std::min(count, from + chunk));
            } catch (const std::system_error& e) {
                note_failure(fmt::format("no thread for a worker: {}", e.what()));
                break;
            }
        }
    }
    return failure;
}

}  // namespace

Result<std::uint64_t> ensure_light_records(std::vector<std::string> paths, const LightRecordStore& store) {
    auto known = store.load_mtime_map();
    if (!known) {
        log::warn(kLog, "[LightRecord] 读取 path→mtime 映射失败，跳过本轮轻记录: {}", known.error().message);
        return 0;
    }
    const auto started = std::chrono::steady_clock::now();
    const std::uint64_t total = paths.size();
    std::mutex batch_mutex;
    std::vector<db::PhotoRecord> batch;
    batch.reserve(2 * kLightBatch);
    std::vector<std::string> changed;  // the batch's paths whose stored row is of older bytes
    std::atomic<std::uint64_t> written{0}, built{0};
    const auto flush = [&] {  // under batch_mutex
        if (batch.empty()) return;
        // Forgotten before the rows say "to be embedded": else the backfill could decode the old
        // thumbnail. A failure leaves the old mtime stored only when the write fails too.
        if (!changed.empty() && store.forget_changed) {
            if (auto f = store.forget_changed(changed); !f)
                log::warn(kLog, "[LightRecord] 清除改写照片的旧数据失败（{} 张）: {}", changed.size(), f.error().message);
        }
        changed.clear();
        if (auto r = store.write_batch(batch); r) written += batch.size();
        else log::warn(kLog, "[LightRecord] 批量写入失败（{} 条）: {}", batch.size(), r.error().message);
        batch.clear();  // failed rows are not retried: a later pass finds them missing
    };
    const auto work = [&](std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to; ++i) {
            const auto& path = paths[i];
            const auto mtime = media::file_mtime_seconds(path);
            if (!mtime || !(*mtime > 0)) continue;
            const auto it = known->find(path);
            const bool stored = it != known->end();
            if (stored && !mtime_changed(it->second, *mtime)) continue;
            auto record = light_record_for(path);
            if (!record) continue;
            std::lock_guard lock(batch_mutex);
            if (stored) changed.push_back(path);
            batch.push_back(std::move(*record));
            if (batch.size() >= kLightBatch) flush();
            if (const auto n = ++built; n % kProgressEvery == 0)
                log::info(kLog, "[LightRecord] 进度 {}/{}（已写入 {}）", n, total, written.load());
        }
    };
    std::optional<std::string> failure = run_in_slices(paths.size(), work);
    try {
        std::lock_guard lock(batch_mutex);
        flush();
    } catch (const std::exception& e) {
        if (!failure) failure = e.what();
    }
    if (written > 0) {
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        log::info(kLog, "[LightRecord] 本轮写入轻记录 {} 条（扫描 {} 个路径，耗时 {:.1f}s）", written.load(), total, secs);
    }
    if (failure) return fail("light-record worker failed: {}", *failure);
    return written.load();
}

Result<std::uint64_t> ensure_light_records(std::vector<std::string> paths) {
    return ensure_light_records(std::move(paths), app_light_record_store());
}

void spawn_light_record_task(std::vector<std::string> paths) {
    spawn_light_record_task(std::move(paths), app_light_record_store(), {});
}

void spawn_light_record_task(std::vector<std::string> paths, LightRecordStore store,
                             std::function<void(const Result<std::uint64_t>&)> done) {
    const auto report = [](const Result<std::uint64_t>& n) {
        if (!n) log::warn(kThumbnailLog, "[Thumbnail] ensure_light_records 失败: {}", n.error().message);
    };
    auto rt = core::start_process_runtime();
    if (!rt) {
        const Result<std::uint64_t> refused = fail("no blocking pool: {}", rt.error().message);
        report(refused);
        if (done) done(refused);
        return;
    }
    boost::asio::post((*rt)->blocking(),
                      [paths = std::move(paths), store = std::move(store), done = std::move(done), report]() mutable {
                          const auto n = ensure_light_records(std::move(paths), store);
                          report(n);
                          if (done) done(n);
                      });
}

}  // namespace qm::service
