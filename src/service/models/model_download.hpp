// model_download: installs the CLIP models into the user's model folder from the addresses in
// config.json (model_download_url for the image encoder; model_download_url_txt for the text
// encoder, else the same folder as the image encoder). There are no built-in addresses: with
// none set the run fails at once, naming the setting and the folder where the files may be
// placed by hand. Each file's size is probed first; a file already in place with that size and
// passing the trial load is kept; otherwise it is fetched (resuming a partial download) into
// "<file>.temp" and takes its name only after the size check and the trial load (with `force`
// too: the file in place is replaced, never removed beforehand). When no
// vocabulary can be found, vocab.txt is fetched from beside the text encoder. Then the models
// are loaded, unless the engine already runs. One run at a time; cancel_download stops it at
// its next check, keeping the partial data. Blocking: run it on a blocking executor.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/model_http.hpp"
#include "records/command_results.hpp"
#include "records/status_records.hpp"
#include "service/models/model_check.hpp"

namespace qm::ml {
class EmbeddingProvider;
}

namespace qm::service {

using ModelProgressSink = std::function<void(const ModelFileProgress&)>;

struct ModelDownloadEnv {
    std::filesystem::path model_dir;  // the user model folder
    std::string image_url;            // model_download_url
    std::string text_url;             // model_download_url_txt
    platform::HttpOptions http;
    std::function<Result<void>(const std::filesystem::path&, ModelFileKind)> check = check_model_file;
    std::function<void(const std::filesystem::path&)> ensure_vocab;  // copies a vocabulary in when one is at hand
    std::function<bool()> clip_ready;
    std::function<Result<void>()> load;   // the loading pass
    std::function<void()> after_load;     // starts the vector backfill, when this build has one
    std::function<void()> loaded_state;   // publishes ModelState with loading false
    std::chrono::milliseconds poll{100};
    std::chrono::milliseconds progress_spacing{500};
    std::chrono::milliseconds end_wait{1000};
};
// This process's: the user model folder, config.json (defaults when unreadable), and
// `embeddings` (the application's: ml::ai_hub()), which outlives the run.
ModelDownloadEnv process_download_env(const ml::EmbeddingProvider& embeddings);

Result<ModelLoadResult> download_models(bool force, const ModelProgressSink& progress, const ModelDownloadEnv& env);
Result<ModelLoadResult> download_models(bool force, const ModelProgressSink& progress,
                                        const ml::EmbeddingProvider& embeddings);

// Sets the cancel request of the run in progress (none: no effect on the next run).
void cancel_download();

// The text encoder's address from the image encoder's: its last path part replaced.
Result<std::string> derive_text_url(std::string_view image_url);
// The address of `file` in the folder of `url`.
std::string sibling_url(std::string_view url, std::string_view file);

// One file into <model_dir>/<file>.temp, watched every `env.poll`: progress, cancel, completion.
Result<void> download_model_file(const std::filesystem::path& model_dir, const std::string& file,
                                 const std::string& url, const ModelProgressSink& progress, std::uint64_t total,
                                 const ModelDownloadEnv& env);

}  // namespace qm::service
