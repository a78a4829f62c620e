// One batch of the automatic indexer: the paths that are still the library's work, the content
// of rewritten photos forgotten, thumbnails, the CLIP engine waited for, embeddings, then the
// record of the batch and of the folders it touched.
#include "service/indexing/automatic/auto_index_parts.hpp"

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>
#include <unordered_set>

#include "bridge/watch_updates.hpp"
#include "core/config.hpp"
#include "core/log/logger.hpp"
#include "db/photo_library.hpp"
#include "db/vec/vec_store.hpp"
#include "media/thumbnails/thumbnail_chunks.hpp"
#include "service/indexing/batch_hooks.hpp"
#include "service/indexing/embed_backfill.hpp"
#include "service/indexing/embed_task.hpp"
#include "service/indexing/automatic/incremental_embed.hpp"
#include "service/indexing/model_wait.hpp"
#include "service/library/changed_photos.hpp"

namespace qm::service::auto_index {

namespace {

constexpr std::string_view kLog = "quillmere_lib::core::auto_indexer";
constexpr auto kClipWait = std::chrono::seconds(60);
constexpr auto kStoreWait = std::chrono::seconds(120);

// Only "no such file" counts: a file that cannot be looked at for another reason is the batch's.
bool file_gone(const std::string& path) {
    std::error_code ec;
    (void)std::filesystem::symlink_status(path, ec);
    return ec == std::errc::no_such_file_or_directory;
}

// Drops the paths no longer below a source folder (when the settings could be read) and those
// whose file is gone since it was reported (renamed, moved or deleted meanwhile): their
// thumbnail, decode and text pass would each fail on it.
void drop_stale_paths(std::vector<std::string>& batch, const AppConfig& config, bool config_read) {
    const auto before = batch.size();
    if (config_read) {
        std::erase_if(batch, [&](const std::string& p) {
            return !in_source_folders(config.image_dirs, config.excluded_subdirs, p);
        });
    }
    if (batch.size() < before)
        log::info(kLog, "[AutoIndexer] 跳过 {} 个已不在来源文件夹中的文件", before - batch.size());
    const auto listed = batch.size();
    std::erase_if(batch, [](const std::string& p) { return file_gone(p); });
    if (batch.size() < listed) log::info(kLog, "[AutoIndexer] 跳过 {} 个已不存在的文件", listed - batch.size());
}

struct KnownState {
    std::unordered_set<std::string> redo;  // rewritten photos, indexed again
    std::optional<db::KnownPhotos> known;
};

// A rewritten photo: its old thumbnail would be kept (and decoded in place of the new
// pixels), its known row skipped; what was made from the old bytes goes first.
// One query tells the batch's known photos and, by their stored times, the rewritten ones.
KnownState forget_rewritten(const std::vector<std::string>& batch) {
    KnownState state;
    auto* rdb = db::read_db();
    if (!rdb) return state;
    auto asked = db::known_or_changed(*rdb, batch);
    if (!asked) {
        log::warn(kLog, "[AutoIndexer] 读取已存照片的修改时间失败: {}", asked.error().message);
        return state;
    }
    state.known = std::move(*asked);
    const auto changed = photos_changed_on_disk(*state.known, batch);
    if (!changed.empty()) {
        log::info(kLog, "[AutoIndexer] {} 张照片文件已被改写，重新索引", changed.size());
        if (auto forgot = forget_photo_content(media::thumbnail_layout(), rdb, changed); !forgot)
            log::warn(kLog, "[AutoIndexer] 清除改写照片的旧数据失败: {}", forgot.error().message);
        state.redo.insert(changed.begin(), changed.end());
    }
    return state;
}

// The embedder when the CLIP engine is ready within the wait; none (placeholder rows) when no
// model is installed or it is still loading.
void choose_embedder(EmbedTaskOptions& options, const ml::EmbeddingProvider& embeddings,
                     const std::function<bool()>& stopped) {
    const ModelProbe probe = model_probe(embeddings);
    if (!probe.installed() && !probe.ready()) {
        log::info(kLog, "[AutoIndexer] CLIP 未下载，以零向量占位模式索引本批（has_embedding=false）");
        return;
    }
    const auto start = std::chrono::steady_clock::now();
    while (!probe.ready() && !stopped() && std::chrono::steady_clock::now() - start <= kClipWait)
        std::this_thread::sleep_for(std::chrono::seconds(1));
    if (probe.ready()) {
        options.embedder = image_embedder(embeddings);
    } else if (!stopped()) {
        // Placeholder rows rather than none: the vector backfill completes them later.
        log::warn(kLog, "[AutoIndexer] CLIP engine not loaded after 60s, 本批以零向量占位写入，待回填");
    }
}

// Rows still without a vector (placeholders, light rows of a scan killed mid-way) get one from
// the vector backfill as soon as the engine can embed.
void complete_placeholders(const EmbedTaskOptions& options, const ml::EmbeddingProvider& embeddings) {
    if (!options.embedder) return;
    auto pending = db::PhotoLibrary::shared().paths_pending_embedding();
    if (pending && !pending->empty()) launch_embed_backfill(BackfillTrigger::pending_rows, embeddings);
}

struct BatchEnd {
    std::uint64_t files = 0;
    std::uint64_t thumbs = 0;
    std::vector<std::string> touched;
};

void record_batch_end(const Result<std::uint64_t>& result, const BatchEnd& end, bool stopped,
                      const EmbedTaskOptions& options, const ml::EmbeddingProvider& embeddings) {
    if (result && stopped) {
        // Nothing of the stopped part was written: not reported as done.
        log::info(kLog, "[AutoIndexer] Batch stopped: {} new embeddings written", *result);
        bridge::index_state_skipped_embed(end.files, end.thumbs);
        return;
    }
    if (result) {
        log::info(kLog, "[AutoIndexer] Batch done: {} new embeddings, {} thumbnails", *result, end.thumbs);
        bridge::index_state_batch_done(*result, end.thumbs);
        complete_placeholders(options, embeddings);
        unsettled().with([&](auto& dirs) { dirs.insert(end.touched.begin(), end.touched.end()); });
        folder_refreshes().batch_done(end.touched);
        start_text_pass_after_batch();
        return;
    }
    log::error(kLog, "[AutoIndexer] Batch embed failed: {}", result.error().message);
    bridge::index_state_error(result.error().message, end.thumbs);
    folder_refreshes().batch_failed(end.touched, result.error().message);
}

}  // namespace

void process_index_batch(std::vector<std::string> batch, const ml::EmbeddingProvider& embeddings) {
    if (batch.empty()) return;
    if (exit_requested()) {
        log::info(kLog, "[AutoIndexer] Skipping batch due to stop flag");
        return;
    }
    const auto loaded = core::load_config();
    const AppConfig config = loaded.value_or(AppConfig{});
    drop_stale_paths(batch, config, loaded.has_value());
    if (batch.empty()) return;
    BatchEnd end{batch.size(), 0, {}};
    log::info(kLog, "[AutoIndexer] Processing batch of {} files", end.files);
    end.touched = touched_folders(config.image_dirs, batch);
    bridge::index_state_started(end.files);
    const KnownState state = forget_rewritten(batch);

    auto token = std::make_shared<std::atomic<bool>>(false);
    EmbedRunScope scope(token);  // stop_embed and the exit reach this batch while it runs
    const std::function<bool()> stopped = [&] { return token->load() || exit_requested(); };
    if (auto made = media::generate_thumbnails_chunked(batch, stopped)) {
        end.thumbs = *made;
    } else {
        log::warn(kLog, "[AutoIndexer] 缩略图提交跳过（解码原图）: {}", made.error().message);
    }
    EmbedTaskOptions options = app_embed_options(config);
    choose_embedder(options, embeddings, stopped);

    // The vector store opens once the window is up (45 s at most): a batch of the first seconds
    // would fail its write and lose its photos until some later event names them again.
    (void)wait_for_library_open(kStoreWait, stopped);
    auto result = embed_paths(db::PhotoLibrary::shared(), batch, options, end.thumbs, token, state.redo,
                              state.known ? &*state.known : nullptr);
    record_batch_end(result, end, result && stopped(), options, embeddings);
}

}  // namespace qm::service::auto_index
