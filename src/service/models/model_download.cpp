/*
 * Fetches the CLIP model files into the model folder and then brings the engine up. A run claims
 * the single download slot, settles the two encoder addresses, and passes each file through a
 * probe, a transfer into a working file, the size and load checks and a final rename; the
 * vocabulary follows only if none is found locally. Two process-wide atomic flags are shared with
 * other threads: one keeps a second run out, the other carries a cancel request that the run
 * polls. What the run needs from the rest of the process comes in through ModelDownloadEnv, whose
 * callbacks may be left empty except for check.
 */
#include "service/models/model_download.hpp"

#include <atomic>
#include <system_error>
#include <thread>

#include "core/config.hpp"
#include "core/log/logger.hpp"
#include "ml/provider.hpp"
#include "platform/data_dirs.hpp"
#include "service/models/ml_service.hpp"
#include "service/models/model_files.hpp"

namespace qm::service {
namespace {

constexpr std::string_view kLog = "quillmere_lib::service::search";
constexpr const char* kVocabFile = "vocab.txt";

// Read before each file and on every pass of the transfer loop, and cleared when a run claims the
// slot, so a request made between runs is dropped.
std::atomic<bool> g_download_cancel{false};   // DOWNLOAD_CANCEL_FLAG
std::atomic<bool> g_download_running{false};  // one run at a time

// Frees the slot on every way out of a run. It must be created only after the slot has been won,
// or a refused second call would free the slot of the run still in progress.
struct RunningGuard {
    ~RunningGuard() { g_download_running.store(false); }
};

using Clock = std::chrono::steady_clock;

// Gives none for a missing file but 0 for one that exists and whose size cannot be read, so
// callers can tell absent from unreadable.
std::optional<std::uint64_t> size_of(const fs::path& p) {
    std::error_code ec;
    if (!fs::exists(p, ec)) return std::nullopt;
    const auto n = fs::file_size(p, ec);
    return ec ? 0 : n;
}

void remove_file_quietly(const fs::path& p) {
    std::error_code ec;
    fs::remove(p, ec);
}

// The working file lies in the target's own folder, for example vocab.txt.temp beside vocab.txt,
// so the final rename does not have to cross volumes.
fs::path working_file(const fs::path& target) { return target.parent_path() / (target.filename().string() + ".temp"); }

double megabytes(std::uint64_t n) { return static_cast<double>(n) / 1024.0 / 1024.0; }

void send_progress(const ModelProgressSink& sink, ModelFileProgress p) {
    if (sink) sink(p);
}

// The expected size from a one-byte range request, else from HEAD; 0 when neither tells.
std::uint64_t probe_total(const std::string& file, const std::string& url, const platform::HttpOptions& http) {
    // HEAD is tried only when this request itself fails. An answer without a usable total ends the
    // probe with 0, which the callers read as "size unknown".
    auto ranged = platform::probe_url(url, platform::ProbeMethod::range_get, http);
    if (ranged) {
        if (auto t = ranged->content_range ? platform::parse_size_header(*ranged->content_range, true) : std::nullopt) {
            log::info(kLog, "[Download] {} total={} ({:.1f} MB)", file, *t, megabytes(*t));
            return *t;
        }
        log::warn(kLog, "[Download] Range request for {} returned no total size, will use file-based progress", file);
        return 0;
    }
    log::warn(kLog, "[Download] Range request failed for {}: {}, trying HEAD request", file, ranged.error().message);
    auto head = platform::probe_url(url, platform::ProbeMethod::head, http);
    if (!head) {
        log::warn(kLog, "[Download] HEAD request also failed for {}: {}, will use file-based progress", file,
                  head.error().message);
        return 0;
    }
    if (auto t = head->content_length ? platform::parse_size_header(*head->content_length, false) : std::nullopt) {
        log::info(kLog, "[Download] {} total={} ({:.1f} MB) via HEAD", file, *t, megabytes(*t));
        return *t;
    }
    log::warn(kLog, "[Download] HEAD request for {} also returned no size, will use file-based progress", file);
    return 0;
}

std::string no_address_text(const fs::path& model_dir) {
    return fmt::format(
        "未设置模型下载地址：请在 config.json 中设置 model_download_url（image_encoder_dml.onnx 的 https "
        "地址；text_encoder.onnx 与 vocab.txt 默认取同一目录，也可用 model_download_url_txt 指定文本模型地址），"
        "或者把 image_encoder_dml.onnx、text_encoder.onnx 和 vocab.txt 放进模型文件夹 {} 后加载模型",
        model_dir.string());
}

// One file: probe, keep a good copy, else fetch, check and install. Nothing when it is in place.
Result<void> install_file(const ModelDownloadEnv& env, const std::string& file, const std::string& url, bool force,
                          const ModelProgressSink& progress) {
    const ModelFileKind kind = model_file_kind(file);
    const fs::path target = env.model_dir / file;
    const fs::path working = working_file(target);
    const std::uint64_t total = probe_total(file, url, env.http);

    if (force) {
        // The file in place stays until its replacement has passed the checks and is renamed
        // over it: a re-download that fails must not leave the user without a model.
        if (size_of(target))
            log::info(kLog, "[Download] force re-download requested, replacing existing {} once the new copy is verified",
                      target.string());
        // The partial data and its validator go together, so a forced download starts from the
        // first byte instead of resuming older data.
        remove_file_quietly(working);
        remove_file_quietly(platform::validator_path(working));
    }
    // With force the size is treated as absent, which skips the whole test for keeping the present
    // copy.
    if (auto size = force ? std::nullopt : size_of(target)) {
        // With an unknown total there is nothing to compare the size with, so the trial load alone
        // decides whether the file stays.
        if (total == 0 || *size == total) {
            // Right size is not enough: it must also load (no digests exist for these files).
            if (auto ok = env.check(target, kind)) {
                log::info(kLog, "[Download] {} already exists and verified ({} bytes), skipping", file, *size);
                send_progress(progress, {file, 100, *size, total > 0 ? total : *size, std::nullopt});
                return {};
            } else {
                log::warn(kLog, "[Download] existing {} does not load ({}), downloading it again", file,
                          ok.error().message);
            }
        } else {
            log::info(kLog, "[Download] existing {} has {} bytes, expected {}, downloading it again", file, *size, total);
        }
    }
    if (auto partial = size_of(working); partial && *partial > 0)
        log::info(kLog, "[Download] {} partial file exists ({} bytes), resuming download", file, *partial);

    if (auto r = download_model_file(env.model_dir, file, url, progress, total, env); !r) {
        // A working file larger than the expected size can never be completed by resuming, so it
        // is deleted. Any other failed or cancelled transfer leaves its partial data for the next
        // run to continue.
        if (total > 0 && size_of(working).value_or(0) > total) {
            remove_file_quietly(working);
            remove_file_quietly(platform::validator_path(working));
            return fail("File corrupted during download (size mismatch). Deleted {}", file);
        }
        log::warn(kLog, "[Download] Download aborted for {}, keeping partial file. Error: {}", file, r.error().message);
        return std::unexpected(r.error());
    }
    // The finished transfer is measured again on disk. Too short is an error that keeps the data
    // for resuming, too long deletes it, and an unknown total leaves the judgement to the trial
    // load.
    const auto size = size_of(working);
    if (!size) return fail("Download completed but file not found: {}", working.string());
    if (total > 0 && *size < total)
        return fail("Download interrupted for {}: got {} bytes, expected {} bytes", file, *size, total);
    if (total > 0 && *size > total) {
        remove_file_quietly(working);
        remove_file_quietly(platform::validator_path(working));
        return fail("File corrupted during download (size mismatch). Deleted {}", file);
    }
    // The check runs on the working name, so a file that does not load never replaces a good one.
    // It is deleted because resuming a file of full length could not repair it.
    if (auto ok = env.check(working, kind); !ok) {
        remove_file_quietly(working);
        remove_file_quietly(platform::validator_path(working));
        log::warn(kLog, "[Download] {} failed its trial load and was deleted: {}", file, ok.error().message);
        return fail("下载的 {} 不是可用的模型文件，已删除: {}", file, ok.error().message);
    }
    std::error_code ec;
    // The rename replaces an existing target in one step. The validator describes the working file
    // only, so it is removed once that name is gone.
    fs::rename(working, target, ec);
    if (ec) return fail("Failed to install {}: {}", target.string(), ec.message());
    remove_file_quietly(platform::validator_path(working));
    log::info(kLog, "[Download] {} verified: {} bytes ({:.1f} MB)", file, *size, megabytes(*size));
    send_progress(progress, {file, 100, *size, total > 0 ? total : *size, std::nullopt});
    log::info(kLog, "[Download] {} saved to {}", file, target.string());
    return {};
}

}  // namespace

// Only the last path part is tested: an address ending in a slash has none and is refused, while
// folder/image.onnx yields the text encoder's name inside folder/.
Result<std::string> derive_text_url(std::string_view image_url) {
    const auto slash = image_url.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? image_url : image_url.substr(slash + 1);
    if (last.empty())
        return fail_text("无法从 model_download_url 推导 TXT 模型地址，请在配置文件设置 model_download_url_txt");
    return sibling_url(image_url, kClipTextModelFile);
}

std::string sibling_url(std::string_view url, std::string_view file) {
    const auto slash = url.rfind('/');
    if (slash == std::string_view::npos) return std::string(file);
    return std::string(url.substr(0, slash + 1)) + std::string(file);
}

// Only raises the flag. The run stops when it next reads it, so the call returns before the
// transfer has ended.
void cancel_download() {
    g_download_cancel.store(true);
    log::info(kLog, "[Download] Cancel requested");
}

// The provider is captured by reference and asked during the run, so it has to outlive the
// returned value. An unreadable configuration gives empty addresses, which download_models
// refuses.
ModelDownloadEnv process_download_env(const ml::EmbeddingProvider& embeddings) {
    ModelDownloadEnv env;
    env.model_dir = platform::user_model_dir();
    const AppConfig config = core::load_config().value_or(AppConfig{});
    env.image_url = config.model_download_url.value_or("");
    env.text_url = config.model_download_url_txt.value_or("");
    env.ensure_vocab = [](const fs::path& dir) { ensure_clip_vocab(dir); };
    env.clip_ready = [&embeddings] { return embeddings.ready(); };
    env.load = [] { return load_models_job(); };
    env.loaded_state = [] { model_state_update(false); };
    return env;
}

Result<ModelLoadResult> download_models(bool force, const ModelProgressSink& progress,
                                        const ml::EmbeddingProvider& embeddings) {
    return download_models(force, progress, process_download_env(embeddings));
}

// Starts the transfer and watches it from this thread until it is cancelled, the file on disk
// reaches the expected size, or the transfer ends by itself. The result is worked out only after
// the loop, from the cancel flag and the transfer's final state.
Result<void> download_model_file(const fs::path& model_dir, const std::string& file, const std::string& url,
                                 const ModelProgressSink& progress, std::uint64_t total, const ModelDownloadEnv& env) {
    const fs::path working = working_file(model_dir / file);
    // The options are copied so that the warning handler can be set without changing the caller's
    // environment.
    platform::HttpOptions http = env.http;
    http.on_warning = [](const std::string& line) { log::warn(kLog, "{}", line); };
    platform::ResumableTransfer transfer(url, working, total, std::move(http));
    transfer.start();
    auto last_report = Clock::now();
    for (;;) {
        if (g_download_cancel.load()) {
            log::info(kLog, "[Download] Cancelled by user during download");
            transfer.stop();
            break;
        }
        if (total > 0) {
            const std::uint64_t size = size_of(working).value_or(0);
            if (size >= total) {
                send_progress(progress, {file, 100, size, total, std::nullopt});
                break;
            }
        }
        if (transfer.ended()) break;
        const std::uint64_t learned = transfer.total();
        // The ratio is capped at 1 and stays 0 until the transfer knows a total. With 50 of 200
        // bytes received it is 0.25, reported as 25 percent.
        const double ratio =
            learned > 0 ? std::min(1.0, static_cast<double>(transfer.downloaded()) / static_cast<double>(learned)) : 0.0;
        const auto percent = static_cast<std::uint32_t>(ratio * 100.0);
        std::uint64_t downloaded = 0, reported = 0;
        if (total > 0) {
            downloaded = static_cast<std::uint64_t>(ratio * static_cast<double>(total));
            reported = total;
        } else {
            // Without a probed total the size is estimated from the file: 30 MB on disk at a ratio
            // of 0.25 gives 120 MB. At 0.01 or below 0 is reported, which avoids a division by
            // zero and wild early estimates.
            downloaded = size_of(working).value_or(0);
            reported = ratio > 0.01 ? static_cast<std::uint64_t>(static_cast<double>(downloaded) / ratio) : 0;
        }
        const auto now = Clock::now();
        // Polling and reporting have separate rhythms: with the defaults of 100 ms and 500 ms,
        // cancel is checked on each pass but progress is sent on roughly every fifth.
        if (now - last_report >= env.progress_spacing) {
            send_progress(progress, {file, percent, downloaded, reported, std::nullopt});
            last_report = now;
        }
        std::this_thread::sleep_for(env.poll);
    }
    // The cancel and full-size exits can leave the loop while the transfer is still running, so it
    // gets time to end before its state is read.
    transfer.wait(env.end_wait);
    // Cancel is tested before completion, so a request that arrives late still wins even if all
    // the data has come in; the data stays in the working file.
    if (g_download_cancel.load()) {
        log::info(kLog, "[Download] Download paused/cancelled, partial file retained for {}", file);
        return fail_text("Download cancelled");
    }
    if (transfer.ended()) {
        if (transfer.completed()) {
            log::info(kLog, "[Download] Completed {}", file);
            return {};
        }
        return fail("Download failed for {}: {}", file, transfer.failure().value_or("transfer failed"));
    }
    return fail("Download failed for {}", file);
}

Result<ModelLoadResult> download_models(bool force, const ModelProgressSink& progress, const ModelDownloadEnv& env) {
    // Testing and claiming the slot is one atomic step, so of two simultaneous calls exactly one
    // goes on. The other returns before the guard exists.
    if (g_download_running.exchange(true)) return fail_text("模型下载已在进行中");
    RunningGuard running;
    g_download_cancel.store(false);

    if (env.image_url.empty()) return fail_text(no_address_text(env.model_dir));
    if (auto ok = platform::check_download_url(env.image_url); !ok)
        return fail("model_download_url 不可用: {}", ok.error().message);
    std::string text_url = env.text_url;
    // An empty text address is derived from the image address, which has already passed its check;
    // an address that was set is checked on its own.
    if (text_url.empty()) {
        auto derived = derive_text_url(env.image_url);
        if (!derived) return std::unexpected(derived.error());
        text_url = *derived;
    } else if (auto ok = platform::check_download_url(text_url); !ok) {
        return fail("model_download_url_txt 不可用: {}", ok.error().message);
    }

    std::error_code ec;
    fs::create_directories(env.model_dir, ec);
    if (ec) return fail("Failed to create model dir: {}", ec.message());

    const std::vector<std::pair<std::string, std::string>> files = {{kClipImageModelFile, env.image_url},
                                                                    {kClipTextModelFile, text_url}};
    for (const auto& [file, url] : files) {
        // A cancel noticed between files ends in an ordinary result with both flags false, whereas
        // one noticed during a transfer comes back as an error. Files already installed stay.
        if (g_download_cancel.load()) {
            send_progress(progress, {file, 0, 0, 0, true});
            return ModelLoadResult{false, false, std::nullopt};
        }
        if (auto r = install_file(env, file, url, force, progress); !r) return std::unexpected(r.error());
    }

    log::info(kLog, "[Download] All models downloaded, loading ML models...");
    // A local copy is tried first, so the vocabulary is downloaded only when the folder still has
    // none afterwards.
    if (env.ensure_vocab) env.ensure_vocab(env.model_dir);
    if (!has_clip_vocab(env.model_dir)) {
        // The vocabulary usually lies beside the text encoder.
        if (g_download_cancel.load()) {
            send_progress(progress, {kVocabFile, 0, 0, 0, true});
            return ModelLoadResult{false, false, std::nullopt};
        }
        log::info(kLog, "[Download] no CLIP vocabulary in {}, fetching {} beside the text encoder",
                  env.model_dir.string(), kVocabFile);
        if (auto r = install_file(env, kVocabFile, sibling_url(text_url, kVocabFile), force, progress); !r)
            return std::unexpected(r.error());
    }

    const auto state_done = [&] {
        if (env.loaded_state) env.loaded_state();
    };
    if (env.clip_ready && env.clip_ready()) {
        log::info(kLog, "[Download] CLIP engine already loaded, skipping redundant load_models()");
        state_done();
        return ModelLoadResult{true, true, std::nullopt};
    }
    auto loaded = env.load ? env.load() : Result<void>(fail("no model loader"));
    // A failed load does not fail the run: the files are installed, so the result keeps its first
    // flag true and carries the load error as text.
    if (!loaded) {
        log::warn(kLog, "[Download] Failed to load ML models after download: {}", loaded.error().message);
        state_done();
        return ModelLoadResult{true, false, loaded.error().message};
    }
    log::info(kLog, "[Download] ML models loaded successfully");
    state_done();
    // Runs last, after the state has been published, and only if the engine reports ready or there
    // is no way to ask it.
    if (env.after_load && (!env.clip_ready || env.clip_ready())) env.after_load();
    return ModelLoadResult{true, true, std::nullopt};
}

}  // namespace qm::service
