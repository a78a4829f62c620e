/*
 * Scores the library's photo vectors against embedded words and keeps the outcome in result files
 * that the remaining functions read or edit. auto_tag and auto_classify follow one course: check
 * the model, load the vectors, embed the words, score each photo, save the file and answer it
 * parsed back. An empty library ends both early with an empty object and leaves the saved file as
 * it was. Tag label embeddings are shared between passes through a LabelEmbeddingCell, while
 * category embeddings are computed anew on each pass.
 */
#include "service/tagging/auto_tag.hpp"

#include <algorithm>
#include <map>
#include <unordered_set>

#include <fmt/format.h>

#include "core/log/logger.hpp"
#include "core/vector_math.hpp"
#include "db/ocr_rows.hpp"
#include "db/photo_library.hpp"
#include "db/photo_lookup.hpp"
#include "db/row_maintenance.hpp"
#include "records/cleanup_records.hpp"
#include "records/json_reader.hpp"
#include "ml/hub.hpp"
#include "service/models/model_files.hpp"
#include "service/library/result_files.hpp"
#include "service/tagging/tag_vocabulary.hpp"

namespace qm::service {
namespace {

constexpr std::string_view kLog = "quillmere_lib::service::search";

// The score member is present even when the tag has none; it is then null, so readers find the
// same two members in each tag.
json::Value tag_value(const AutoTag& t) {
    json::Value v = json::Value::object();
    v["name"] = t.name;
    v["score"] = t.score ? json::Value(*t.score) : json::Value(nullptr);
    return v;
}

// Saves `text`, then answers it parsed back, members by path.
Result<json::Text> save_and_read_back(const std::filesystem::path& file, const std::string& text,
                                      std::string_view save_failed, std::string_view parse_failed,
                                      std::string_view saved_log) {
    // The file is written before the text is parsed, so a parse error reaches the caller with the
    // new file already saved. The message formats arrive as parameters, hence fmt::runtime.
    if (auto w = save_result_file(file, text); !w) {
        return fail_text(fmt::format(fmt::runtime(save_failed), w.error().message));
    }
    log::info(kLog, fmt::runtime(saved_log), file.string());
    auto back = json::parse_value(text);
    if (!back) return fail_text(fmt::format(fmt::runtime(parse_failed), back.error().message));
    return json::Text(*back);
}

// Without the model every photo vector is a placeholder: a pass would find nothing and say so
// as a success.
Result<void> model_missing(const TaggingSources& src) {
    // An unset `model_present` skips the check and lets the pass go ahead.
    if (src.model_present && !src.model_present())
        return fail(ErrorCode::not_ready, "CLIP 模型未安装，无法生成 AI 标签，请先下载 AI 模型");
    return {};
}

}  // namespace

// The lock is held throughout the embedding, so simultaneous first callers wait and share one
// result instead of each running the model. The shared pointer keeps the list alive for a caller
// after the lock is released.
Result<std::shared_ptr<const std::vector<LabelEmbedding>>> LabelEmbeddingCell::get(
    const ml::EmbeddingProvider& provider) {
    std::lock_guard lock(mutex_);
    if (kept_) return kept_;
    auto labels = std::make_shared<const std::vector<LabelEmbedding>>(
        embed_tag_labels(provider, [](std::string_view prompt, std::string_view error) {
            log::warn(kLog, "[AutoTag] Failed to embed prompt '{}': {}", prompt, error);
        }));
    if (labels->empty()) return fail_text("Failed to embed any labels");
    // Only a complete set is kept. If some labels failed, this caller gets the shorter list, and
    // the next call embeds them all again.
    if (labels->size() == kAutoTagLabels.size()) kept_ = labels;
    return labels;
}

LabelEmbeddingCell& tag_label_embeddings() {
    static auto& cell = *new LabelEmbeddingCell;
    return cell;
}

// The vectors and the model check are callables, evaluated when a pass runs, while the database
// pointer and data directory are fixed here. With no label cell given, auto_tag falls back to the
// process-wide one.
TaggingSources shared_tagging_sources() {
    return {[] { return db::PhotoLibrary::shared().all_vectors(); }, db::read_db(), &ml::ai_hub(), tagging_data_dir(),
            nullptr, [] { return has_clip_model(get_model_dir()); }};
}

// Missing vectors or labels end the pass with an error, but text and date evidence are optional:
// without them photos are still scored. Photos that earn no tag are left out of the file.
Result<json::Text> auto_tag(const TaggingSources& src, const AutoTagParams& params) {
    log::info(kLog, "[AutoTag] Starting auto-tagging, top_k={}, threshold={}", params.top_k, params.threshold);
    if (auto missing = model_missing(src); !missing) return std::unexpected(missing.error());
    auto vectors = src.all_vectors();
    if (!vectors) return std::unexpected(vectors.error());
    if (vectors->empty()) return json::Text(json::Value::object());
    log::info(kLog, "[AutoTag] Loaded {} image vectors", vectors->size());

    LabelEmbeddingCell& cell = src.labels ? *src.labels : tag_label_embeddings();
    auto labels = cell.get(*src.provider);
    if (!labels) return std::unexpected(labels.error());
    log::info(kLog, "[AutoTag] Embedded {} labels (with prompt ensemble)", (*labels)->size());

    TextEvidence texts;
    DateEvidence dates;
    if (src.db == nullptr) {
        log::warn(kLog, "[AutoTag] DB 未就绪，退化为纯视觉打分");
        log::warn(kLog, "[AutoTag] DB 未就绪，退化为无时间证据");
    } else {
        // The two kinds of evidence fail independently: if the texts cannot be read, the dates are
        // still used, and the other way round. The failed one stays empty.
        if (auto lines = db::get_all_ocr_texts(*src.db); lines) texts = texts_by_normalized_path(*lines);
        else log::warn(kLog, "[AutoTag] 读取 OCR 文本失败，退化为纯视觉打分: {}", lines.error().message);
        if (auto dated = db::get_dated_paths(*src.db); dated) dates = dates_by_normalized_path(*dated);
        else log::warn(kLog, "[AutoTag] 读取拍摄时间失败，退化为无时间证据: {}", dated.error().message);
    }

    // An ordered map, so photos are handed to the file writer sorted by path, whatever order the
    // vectors came in.
    std::map<std::string, std::vector<json::Value>> result;
    for (const auto& [path, v] : *vectors) {
        auto tags = tag_photo(path, v, **labels, texts, dates, params.top_k, params.threshold);
        if (tags.empty()) continue;
        auto& out = result[path];
        for (const auto& t : tags) out.push_back(tag_value(t));
    }
    log::info(kLog, "[AutoTag] Tagged {} images", result.size());
    return save_and_read_back(src.data_dir / kAutoTagsFile, auto_tags_file_text(result), "Failed to save auto tags: {}",
                              "Failed to parse tags json: {}", "[AutoTag] Saved auto tags to {}");
}

// The order of rows settles ties in auto_classify: of two equally similar categories the earlier
// one wins.
const std::vector<ClassifyCategory>& auto_classify_categories() {
    static const std::vector<ClassifyCategory> table{
        {"风景", {"风景照片", "自然风光", "山水", "日落"}}, {"人物", {"人物照片", "人像", "合影", "自拍"}},
        {"动物", {"动物照片", "宠物", "猫", "狗"}},         {"建筑", {"建筑", "城市街景", "房屋"}},
        {"美食", {"美食", "食物", "餐饮"}},                 {"文档", {"文档", "截图", "文字"}},
        {"交通", {"汽车", "飞机", "交通工具"}},             {"植物", {"花", "树木", "植物"}},
    };
    return table;
}

// Each category is represented by the mean of its keyword vectors, and each photo gets at most one
// category, the most similar one.
Result<json::Text> auto_classify(const TaggingSources& src, float threshold) {
    log::info(kLog, "[AutoClassify] Starting auto-classification, threshold={}", threshold);
    if (auto missing = model_missing(src); !missing) return std::unexpected(missing.error());
    auto vectors = src.all_vectors();
    if (!vectors) return std::unexpected(vectors.error());
    if (vectors->empty()) return json::Text(json::Value::object());
    log::info(kLog, "[AutoClassify] Loaded {} image vectors", vectors->size());

    std::vector<std::pair<std::string_view, std::vector<float>>> cats;
    for (const auto& c : auto_classify_categories()) {
        std::vector<float> sum;
        std::size_t n = 0;
        for (auto k : c.keywords) {
            auto e = src.provider->embed_text(k);
            if (!e) {
                log::warn(kLog, "[AutoClassify] Failed to embed keyword '{}': {}", k, e.error().message);
                continue;
            }
            // Sized by the first vector that succeeds, since the length is not known beforehand.
            if (sum.size() < e->size()) sum.resize(e->size(), 0.0f);
            for (std::size_t i = 0; i < e->size(); ++i) sum[i] += (*e)[i];
            ++n;
        }
        // Dividing by the successes keeps the mean right when a keyword fails: three of four
        // embedded are divided by 3. A category with none is left out, which also avoids dividing
        // by zero.
        if (n == 0) continue;
        for (auto& x : sum) x /= static_cast<float>(n);
        cats.emplace_back(c.name, std::move(sum));
    }
    if (cats.empty()) return fail_text("Failed to embed any categories");
    log::info(kLog, "[AutoClassify] Embedded {} categories", cats.size());

    std::map<std::string, std::vector<std::string>> outcome;
    for (const auto& [path, v] : *vectors) {
        std::string_view best;
        // Starting from 0 means a category must have a positive similarity to win, even under a
        // threshold of 0 or less.
        float best_sim = 0.0f;
        for (const auto& [name, cv] : cats) {
            const float sim = core::cosine(v, cv);
            // The strict comparison keeps the earlier category on a tie. With similarities 0.21,
            // 0.27 and 0.27 and a threshold of 0.25, the second category is chosen.
            if (sim > best_sim) {
                best_sim = sim;
                best = name;
            }
        }
        if (!best.empty() && best_sim >= threshold) outcome[path].emplace_back(best);
    }
    log::info(kLog, "[AutoClassify] Classified {} images", outcome.size());
    return save_and_read_back(src.data_dir / kAutoClassificationFile, auto_classification_file_text(outcome),
                              "Failed to save auto classification: {}", "Failed to parse classification json: {}",
                              "[AutoClassify] Saved auto classification to {}");
}

// Tags of photos no longer in the library are filtered from the answer only; the file keeps them.
// Without a database the saved tags are answered unfiltered.
Result<json::Text> get_auto_tags(const std::filesystem::path& data_dir, db::LibraryDatabase* db) {
    auto v = read_result_file(data_dir / kAutoTagsFile, kAutoTagsTexts);
    if (!v) return std::unexpected(v.error());
    if (db == nullptr || !v->is_object() || v->empty()) return json::Text(*v);
    auto paths = db::get_all_paths(*db);
    if (!paths) return std::unexpected(paths.error());
    const std::unordered_set<std::string> held(paths->begin(), paths->end());
    // Erasing returns the next member, so the iterator is advanced exactly once on either branch.
    // Paths are compared exactly as written.
    for (auto it = v->begin(); it != v->end();) it = held.contains(it.key()) ? std::next(it) : v->erase(it);
    return json::Text(*v);
}

Result<json::Text> library_auto_tags() { return get_auto_tags(tagging_data_dir(), db::read_db()); }

// A photo is listed once however many of its tags carry the name. Members of an unexpected shape
// are passed over, and a file that is not an object gives an empty list.
Result<std::vector<std::string>> auto_tag_paths(const std::filesystem::path& data_dir, std::string_view name) {
    auto v = read_result_file(data_dir / kAutoTagsFile, kAutoTagsTexts);
    if (!v) return std::unexpected(v.error());
    std::vector<std::string> out;
    if (!v->is_object()) return out;
    const auto named = [&](const json::Value& t) {
        return t.is_object() && t.contains("name") && t["name"].is_string() &&
               t["name"].get_ref<const std::string&>() == name;
    };
    for (auto it = v->begin(); it != v->end(); ++it)
        if (it->is_array() && std::any_of(it->begin(), it->end(), named)) out.push_back(it.key());
    return out;
}

// Removes the tag from one photo when `path` is given, otherwise from every photo. The callback
// edits the parsed file in place and answers whether anything was removed.
Result<void> forget_auto_tag(const std::filesystem::path& data_dir, std::string_view name,
                             std::optional<std::string_view> path) {
    return update_result_file(data_dir / kAutoTagsFile, kAutoTagsTexts, [&](json::Value& results) {
        if (!results.is_object()) return false;
        bool changed = false;
        for (auto it = results.begin(); it != results.end();) {
            if ((path && it.key() != *path) || !it->is_array()) {
                ++it;
                continue;
            }
            auto& list = *it;
            const auto before = list.size();
            // Entries without a string name are kept, so whatever is not recognised as a tag
            // survives the edit.
            list.erase(std::remove_if(list.begin(), list.end(),
                                      [&](const json::Value& t) {
                                          if (!t.is_object() || !t.contains("name") || !t["name"].is_string())
                                              return false;
                                          return t["name"].get_ref<const std::string&>() == name;
                                      }),
                       list.end());
            changed = changed || list.size() != before;
            // A photo that loses its last tag loses its member too: a list of 1 that becomes empty
            // is erased. A list that was empty beforehand stays, so a pass that removed nothing
            // leaves the content untouched.
            it = list.empty() && before != 0 ? results.erase(it) : std::next(it);
        }
        return changed;
    });
}

// Unlike get_auto_tags, this takes no database, so photos since removed from the library can still
// appear.
Result<json::Text> get_auto_classification(const std::filesystem::path& data_dir) {
    auto v = read_result_file(data_dir / kAutoClassificationFile, kAutoClassificationTexts);
    if (!v) return std::unexpected(v.error());
    return json::Text(*v);
}

}  // namespace qm::service
