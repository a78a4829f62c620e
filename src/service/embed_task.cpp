/*
 * Indexes the photos of the configured folders: it collects the files, skips those the checkpoint
 * or the library already has, then decodes, embeds and writes the rest batch by batch. The run's
 * cancel token sits in a shared slot, where request_embed_stop finds it, and the run polls it
 * between steps. The checkpoint opens with a line naming the folders, grows after a batch is dealt
 * with, survives a stop so that the next run can resume, and is removed when a run completes.
 */
#include "service/embed_task.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <mutex>
#include <thread>
#include <utility>

#include "core/duty_cycle.hpp"
#include "core/logger.hpp"
#include "core/shared_state.hpp"
#include "db/vector_db.hpp"

namespace qm::service {

namespace {

constexpr std::string_view kLog = "quillmere_lib::ml::embed_task";
constexpr char kUnitSeparator = '\x1f';
constexpr std::size_t kDefaultBatch = 16;

// Guards the slot in running_token(); hold it for any read or write there.
std::mutex& token_mutex() {
    static std::mutex m;
    return m;
}
CancelToken& running_token() {
    static CancelToken token;
    return token;
}

EmbedProgress progress(std::string status, std::string phase, std::uint64_t current, std::uint64_t total,
                       std::uint64_t db_count, bool running, std::optional<std::string> error = std::nullopt) {
    EmbedProgress p;
    p.status = std::move(status);
    p.phase = std::move(phase);
    p.current = current;
    p.total = total;
    p.db_count = db_count;
    p.is_running = running;
    p.error = std::move(error);
    return p;
}

// The error_code overload does not throw on a failed removal, and the result is ignored: a missing
// file is as good as a removed one.
void remove_quietly(const std::filesystem::path& p) {
    std::error_code ec;
    std::filesystem::remove(p, ec);
}

}  // namespace

// Puts the token in the shared slot and keeps the one it displaces for the destructor to put back.
EmbedRunScope::EmbedRunScope(CancelToken token) {
    std::lock_guard lock(token_mutex());
    previous_ = std::exchange(running_token(), std::move(token));
}

EmbedRunScope::~EmbedRunScope() {
    std::lock_guard lock(token_mutex());
    running_token() = std::move(previous_);
}

CancelToken current_embed_token() {
    std::lock_guard lock(token_mutex());
    return running_token();
}

// Sets the flag without waiting; the run ends at its next check. False means that no token was in
// the slot.
bool request_embed_stop() {
    auto token = current_embed_token();
    if (!token) return false;
    token->store(true);
    return true;
}

// Folders /a and /b give "# dirs:/a", the separator, then "/b". Order counts: the same folders
// listed the other way round make a different header, and the old checkpoint is then discarded.
std::string checkpoint_header(const std::vector<std::string>& folders) {
    std::string out = "# dirs:";
    for (std::size_t i = 0; i < folders.size(); ++i) {
        if (i > 0) out.push_back(kUnitSeparator);
        out += folders[i];
    }
    return out;
}

std::unordered_set<std::string> load_embed_checkpoint(const std::filesystem::path& path,
                                                      const std::vector<std::string>& folders) {
    std::unordered_set<std::string> out;
    std::ifstream in(path, std::ios::binary);
    if (!in) return out;
    std::string line;
    if (!std::getline(in, line)) return out;
    // Binary mode leaves a carriage return in place, which would make the header comparison fail.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.starts_with("# dirs:")) return out;
    if (line != checkpoint_header(folders)) {
        // Closed first because Windows can refuse to delete a file that is still open.
        in.close();
        remove_quietly(path);
        return out;
    }
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        out.insert(line);
    }
    return out;
}

// Best effort: if the file cannot be opened, the batch goes unrecorded and the run carries on.
void append_embed_checkpoint(const std::filesystem::path& path, std::span<const std::string> lines) {
    std::ofstream out(path, std::ios::binary | std::ios::app);
    if (!out) return;
    for (const auto& l : lines) out << l << '\n';
    out.flush();
}

// Accepts a vector of the library's dimension whose values are all finite and whose squares sum to
// more than 0.001, a length above about 0.032. This keeps out all-zero vectors, which have no
// direction to compare.
bool usable_embedding(const std::vector<float>& v) {
    if (v.size() != db::kEmbeddingDim) return false;
    double sum = 0;
    for (float x : v) {
        if (!std::isfinite(x)) return false;
        sum += static_cast<double>(x) * x;
    }
    return sum > 0.001;
}

// A null or unusable embedding still yields a full record, with a zero vector of the right
// dimension and has_embedding false, so the photo is stored with its metadata.
db::PhotoRecord photo_record(const media::DecodedPhoto& photo, const std::vector<float>* embedding) {
    db::PhotoRecord r;
    r.image_id = photo.image_id;
    r.path = photo.path;
    r.mtime = photo.mtime;
    r.timestamp = photo.timestamp;
    r.datetime = photo.datetime;
    r.camera = photo.camera;
    r.lens = photo.lens;
    r.gps = photo.gps;
    r.location = photo.location;
    r.location_district = photo.location_district;
    // The record's sizes are signed, so larger values are capped before the cast instead of
    // turning negative.
    r.width = static_cast<std::int32_t>(std::min<std::uint32_t>(photo.width, INT32_MAX));
    r.height = static_cast<std::int32_t>(std::min<std::uint32_t>(photo.height, INT32_MAX));
    r.content_hash = photo.content_hash;
    if (embedding != nullptr && usable_embedding(*embedding)) {
        r.has_embedding = true;
        r.embedding = *embedding;
    } else {
        r.has_embedding = false;
        r.embedding = std::vector<float>(db::kEmbeddingDim, 0.0f);
    }
    return r;
}

// Returns the number of records written. A stop is not an error: it returns the count so far,
// which is 0 before the first batch.
Result<std::uint64_t> run_embed_task(db::VectorDb& db, const EmbedTaskOptions& options, const ProgressSink& sink,
                                     const CancelToken& token) {
    const auto publish = [&](EmbedProgress p) {
        if (sink) sink(p);
    };
    const auto stopped = [&] { return token && token->load(); };
    // Registered before the wait below, so a stop request can also reach a run that is still
    // queueing for the lock.
    EmbedRunScope scope(token);

    // One writer at a time: wait for another run to finish (or for our own stop).
    std::optional<core::AsyncMutex::Guard> permit;
    // Polled every 50 ms instead of blocking, so that a stop is noticed while waiting.
    while (!(permit = core::embed_task_lock().try_lock())) {
        if (stopped()) {
            publish(progress("索引已停止（已索引 0 张）", "", 0, 0, 0, false));
            return 0;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }

    const auto& folders = options.folders;
    log::info(kLog, "[Embed] Starting embed task, dirs={}", fmt::join(folders, ", "));
    if (folders.empty()) {
        publish(progress("请在设置中添加图片目录", "", 0, 0, 0, false, "未配置目录"));
        return fail("未配置目录");
    }
    const auto& checkpoint = options.checkpoint;
    publish(progress("正在扫描目录，收集照片文件...", "collect", 0, 0, 0, true));
    const auto found = collect_photo_paths(folders, options.excluded);
    const std::uint64_t f = found.size();
    log::info(kLog, "[Embed] Found {} photos", f);
    if (f == 0) {
        remove_quietly(checkpoint);
        publish(progress("索引完成（没有需要索引的照片）", "", 0, 0, 0, false));
        return 0;
    }

    const auto done = load_embed_checkpoint(checkpoint, folders);
    std::error_code ec;
    // Must follow the load, which deletes a checkpoint made for other folders; the header for the
    // current ones is then written here. Without that first line the next load would ignore the
    // entries.
    if (!std::filesystem::exists(checkpoint, ec)) {
        std::ofstream(checkpoint, std::ios::binary) << checkpoint_header(folders) << '\n';
    }
    publish(progress(done.empty() ? fmt::format("正在索引 {} 张照片...", f)
                                  : fmt::format("继续上次索引（已完成 {} 张），正在索引 {} 张照片...", done.size(), f),
                     "compare", 0, f, 0, true));
    auto known = db.load_known_image_ids();
    // A failed query counts as an empty library; the checkpoint alone then decides what is
    // skipped.
    const std::unordered_set<std::string> known_ids = known ? std::move(*known) : std::unordered_set<std::string>{};
    const std::uint64_t k = known_ids.size();
    std::uint64_t added = 0;
    std::uint32_t skipped = 0;
    std::vector<std::string> to_index;
    for (std::uint64_t i = 0; i < f; ++i) {
        if (stopped()) {
            publish(progress(fmt::format("索引已停止（已索引 {} 张）", i), "", i, f, k, false));
            return 0;
        }
        const auto& path = found[i];
        // The checkpoint also covers photos that failed to decode, which a library lookup cannot
        // show because no record was written for them.
        if ((!done.empty() && done.contains(path)) || (!known_ids.empty() && known_ids.contains(path_hash16(path))))
            ++skipped;
        else
            to_index.push_back(path);
        if (i % 100 == 0 || i == f - 1)
            publish(progress(fmt::format("索引中 {}/{}（跳过 {} 张已索引）", i + 1, f, skipped), "compare", i + 1, f, k,
                             true));
    }
    // Compares by path component, which keeps a folder's files together: /p/a/x comes before
    // /p/a-b/x, while plain strings would put '-' ahead of '/'.
    std::sort(to_index.begin(), to_index.end(),
              [](const std::string& a, const std::string& b) { return std::filesystem::path(a) < std::filesystem::path(b); });
    const std::uint64_t n = to_index.size();
    if (n == 0) {
        remove_quietly(checkpoint);
        publish(progress(fmt::format("索引完成（共 {} 张，无新增）", f), "", f, f, k, false));
        return 0;
    }
    publish(progress(fmt::format("发现 {} 张新照片，开始识别照片内容...", n), "recognize", 0, f, k, true));

    std::vector<std::string> failed;
    const auto began = std::chrono::steady_clock::now();
    std::optional<core::DutyCycleThrottle> throttle;
    if (options.duty_cycle) throttle.emplace();
    std::size_t i = 0;
    while (i < n) {
        // Asked again for each batch, so the size can change during a run. Zero is raised to 1,
        // since an empty batch would never advance i.
        const std::size_t size = std::max<std::size_t>(1, options.batch_size ? options.batch_size() : kDefaultBatch);
        if (stopped()) {
            publish(progress(fmt::format("索引已停止（新增 {} 张）", added), "", added, f, k + added, false));
            break;
        }
        // Held to the end of the iteration, so the turn covers decoding, embedding, writing and
        // the pause.
        std::optional<core::PhaseGuard> turn;
        if (options.phase != nullptr) {
            turn = options.phase->wait_for_phase(core::BackgroundPhase::Index, stopped);
            if (!turn) continue;  // stopped while waiting for the turn
        }
        // With 40 photos and a size of 16 the batches are 0-16, 16-32 and 32-40.
        const std::size_t end = std::min<std::size_t>(i + size, n);
        const std::vector<std::string> batch(to_index.begin() + static_cast<std::ptrdiff_t>(i),
                                             to_index.begin() + static_cast<std::ptrdiff_t>(end));
        auto decoded = media::decode_batch(batch, options.with_thumbnails);
        for (auto& e : decoded.failed) failed.push_back(std::move(e));

        std::vector<db::PhotoRecord> records;
        records.reserve(decoded.decoded.size());
        if (!decoded.decoded.empty()) {
            std::optional<std::vector<std::vector<float>>> vectors;
            if (options.embedder) {
                std::vector<std::vector<std::uint8_t>> images;
                images.reserve(decoded.decoded.size());
                for (const auto& d : decoded.decoded) images.push_back(d.pixels);
                auto embedded = options.embedder(images);
                // Vectors are matched to photos by position, so a wrong count makes the whole
                // batch unusable. All its photos then get placeholders, whereas one bad vector in
                // a good batch costs only its own photo.
                if (embedded && embedded->size() == images.size()) vectors = std::move(*embedded);
                else
                    log::warn(kLog, "[Embed] batch embedding failed, storing placeholders: {}",
                              embedded ? "wrong vector count" : embedded.error().message);
            }
            for (std::size_t j = 0; j < decoded.decoded.size(); ++j)
                records.push_back(photo_record(decoded.decoded[j], vectors ? &(*vectors)[j] : nullptr));
        }
        // Checked again after the slow decode and embedding. The batch is dropped unwritten and
        // stays out of the checkpoint, so a resumed run takes it up again.
        if (stopped()) {
            publish(progress(fmt::format("索引已停止（新增 {} 张）", added), "", added, f, k + added, false));
            break;
        }
        if (!records.empty()) {
            auto written = db.add_photos(records);
            if (written) {
                // Photos stored with a placeholder vector count as added too.
                added += records.size();
                log::debug(kLog, "[Embed] 已写入 {} 条（累计 {}）", records.size(), added);
                // Only a written batch may be skipped by the next run.
                append_embed_checkpoint(checkpoint, batch);
            } else {
                log::warn(kLog, "[Embed] batch write failed, left out of the checkpoint: {}", written.error().message);
            }
        } else {
            append_embed_checkpoint(checkpoint, batch);  // every photo failed to decode
        }
        publish(progress(fmt::format("已识别 {}/{} 张新照片", added, n), "recognize", added, n, k + added, true));
        i = end;
        if (throttle) {
            const auto pause = throttle->pause();
            if (pause.count() > 0) std::this_thread::sleep_for(pause);
        }
    }

    // Read once so that the log, the summary and the checkpoint's fate agree. A stop that arrives
    // during the last batch's pause still counts as stopped.
    const bool was_stopped = stopped();
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    if (!was_stopped)
        log::info(kLog, "[Embed] 推理吞吐汇总: {} 张 / {:.1f}s = {:.2f} img/s", added, secs,
                  secs > 0 ? static_cast<double>(added) / secs : 0.0);
    std::string summary = was_stopped        ? fmt::format("索引已停止（已索引 {} 张）", added)
                          : !failed.empty() ? fmt::format("索引完成 (扫描 {} 张, 新增 {} 张, 失败 {} 张)", f, added,
                                                          failed.size())
                                            : fmt::format("索引完成 (扫描 {} 张, 新增 {} 张)", f, added);
    // The error text reports photos that failed to decode; the run itself still returns success.
    publish(progress(summary, "", was_stopped ? added : f, f, k + added, false,
                     failed.empty() ? std::nullopt : std::optional(fmt::format("{} 张图片处理失败", failed.size()))));
    log::info(kLog, "[Embed] {}", summary);
    // After a completed run, photos that failed to decode are tried again next time, since the
    // list that skipped them is gone.
    if (!was_stopped) remove_quietly(checkpoint);
    return added;
}

}  // namespace qm::service
