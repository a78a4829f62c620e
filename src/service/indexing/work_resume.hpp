// work_resume: at start-up, the full scans that the last run left unfinished go on by
// themselves. After waiting for the CLIP engine (when a model is installed; else basic mode
// with placeholder vectors) and the vector store, a few repairs run (duplicate rows, status
// words, the vector backfill for rows left without a vector), then the unfinished source
// folders ("scanning", "embedding", "stopped") are sorted:
// stopped by the user (left for the user), removed from the settings (their status rows go),
// to resume (the full scan over them; "done" only when it completed, a stopped scan stays as
// it is). A resume that ends well starts the text-recognition pass 120 s later (none once the
// exit began). Unreadable settings end the resume with a warning and delete nothing. Logs under
// "[Resume]". Steps of features not in this build log "not available" and the resume goes on.
#pragma once

#include "ml/provider.hpp"

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "records/bridge_store_records.hpp"

namespace qm::service {

struct UnfinishedSources {
    std::vector<std::string> stopped_by_user;
    std::vector<std::string> removed;
    std::vector<std::string> to_resume;
    std::vector<std::string> scanned_this_run;  // unfinished, but this run's own scan has them
};
// `image_dirs` as read from the settings: a folder not among them is removed; an empty list
// removes every unfinished folder (none is re-indexed). `this_run` names the folders whose
// unfinished state this process reported itself (their scan is running, not interrupted).
UnfinishedSources sort_unfinished_sources(const SourceStatuses& rows, const std::vector<std::string>& image_dirs,
                                          const std::function<bool(std::string_view)>& this_run = {});

// The steps of other features that the resume runs when they exist (wired by start-up).
struct ResumeHooks {
    std::function<void()> refresh_thumbnail_gen_state;
    std::function<void()> seed_preset_smart_albums;
    std::function<void()> start_thumbnail_generation;
    std::function<void()> ocr_backfill;
};
void set_resume_hooks(ResumeHooks hooks);
// How long after the resume the text-recognition pass starts (120 s; test builds shorten it).
void set_resume_text_pass_delay(std::chrono::milliseconds delay);

// Runs the resume once on a thread of its own.
void start_resume_interrupted_work(const ml::EmbeddingProvider& embeddings);

}  // namespace qm::service
