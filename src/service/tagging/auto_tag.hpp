// auto_tag: the whole-library tagging pass and classification pass of the web UI. Both read
// every photo vector, score it (tags: against the label vocabulary with text and time evidence;
// classes: against eight category vectors) and replace their result file, whose parsed text is
// the answer; get_auto_tags and get_auto_classification read the files back. Neither pass writes
// the tags table: the UI saves the proposals it accepts, as automatic. forget_auto_tag takes a
// name the user deleted out of the stored results. Without the CLIP model neither pass runs. The
// encoder runs on the caller's thread: callers are blocking-pool jobs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db/sql/library_database.hpp"
#include "ml/provider.hpp"
#include "records/json_text.hpp"
#include "service/tagging/tag_scoring.hpp"

namespace qm::service {

using PhotoVectors = std::vector<std::pair<std::string, std::vector<float>>>;

// The label vectors, computed by the first pass that needs them. Only a complete list (every
// label embedded) is kept: a pass while the encoder is not ready uses what it got, or fails, and
// a later pass computes the labels again. Concurrent first users wait for one computation.
class LabelEmbeddingCell {
public:
    Result<std::shared_ptr<const std::vector<LabelEmbedding>>> get(const ml::EmbeddingProvider& provider);

private:
    std::mutex mutex_;
    std::shared_ptr<const std::vector<LabelEmbedding>> kept_;
};
LabelEmbeddingCell& tag_label_embeddings();  // the process's

struct TaggingSources {
    std::function<Result<PhotoVectors>()> all_vectors;
    db::LibraryDatabase* db = nullptr;  // null while not open: no evidence
    const ml::EmbeddingProvider* provider = nullptr;
    std::filesystem::path data_dir;       // where the result files live
    LabelEmbeddingCell* labels = nullptr;  // the process's when null
    std::function<bool()> model_present;   // whether the CLIP model is installed; null: it is
};
// Over the shared library, read_db, ai_hub and the data folder.
TaggingSources shared_tagging_sources();

struct AutoTagParams {
    std::uint64_t top_k = 5;
    float threshold = 0.26f;
};
Result<json::Text> auto_tag(const TaggingSources& src, const AutoTagParams& params);
Result<json::Text> auto_classify(const TaggingSources& src, float threshold = 0.25f);

// The stored results of the photos the library holds (moves follow them, result_files): a photo
// that left shows no automatic tag that opens nothing. `db` null (not open yet): the whole file.
Result<json::Text> get_auto_tags(const std::filesystem::path& data_dir, db::LibraryDatabase* db = nullptr);
// The same over the data folder and the library database of the process.
Result<json::Text> library_auto_tags();
// The photos whose stored results carry `name`, held by the library or not: the window shows
// them with the tag from its start on (never saved), so the tag's listing holds them too. No
// file: none.
Result<std::vector<std::string>> auto_tag_paths(const std::filesystem::path& data_dir, std::string_view name);
// Takes `name` out of the stored tagging results, of one photo's when `path` is given, of every
// photo's otherwise; a photo left without names leaves the file. No file: nothing to do.
Result<void> forget_auto_tag(const std::filesystem::path& data_dir, std::string_view name,
                             std::optional<std::string_view> path = std::nullopt);
Result<json::Text> get_auto_classification(const std::filesystem::path& data_dir);

// The category table of the classifier, in tie-breaking order.
struct ClassifyCategory {
    std::string_view name;
    std::vector<std::string_view> keywords;
};
const std::vector<ClassifyCategory>& auto_classify_categories();

}  // namespace qm::service
