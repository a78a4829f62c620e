// tag_scoring: the per-photo procedure of automatic tagging, shared by the auto_tag command and
// the fernhollow benchmark: label vectors from the prompts, cosine scores against a photo's
// vector, the bonuses from recognised text and capture time, a stable sort and the choice of
// at most top-k tags (one per synonym group) at or above the threshold.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ml/provider.hpp"

namespace qm::service {

struct LabelEmbedding {
    std::string label;
    std::vector<float> vector;
};

struct TagScore {
    std::string_view label;  // refers to the label list it was scored against
    float score = 0;
};

struct AutoTag {
    std::string name;
    std::optional<double> score;  // rounded to four places; none when not finite
    bool operator==(const AutoTag&) const = default;
};

// Keyed by path_key; built once per run.
using TextEvidence = std::unordered_map<std::string, std::string>;
using DateEvidence = std::unordered_map<std::string, std::string>;

// The path with every backslash turned into a slash; nothing else changes.
std::string path_key(std::string_view path);

// Called with (prompt, error text) for every prompt that could not be embedded.
using PromptFailure = std::function<void(std::string_view, std::string_view)>;
// One entry per label with at least one embedded prompt, in vocabulary order.
std::vector<LabelEmbedding> embed_tag_labels(const ml::EmbeddingProvider& provider, const PromptFailure& failed);

// Each label's cosine similarity to v (core::cosine), in the labels' order.
std::vector<TagScore> score_labels(std::span<const float> v, const std::vector<LabelEmbedding>& labels);

TextEvidence texts_by_normalized_path(const std::unordered_map<std::string, std::vector<std::string>>& lines);
DateEvidence dates_by_normalized_path(const std::unordered_map<std::string, std::string>& dates);

void apply_text_evidence(std::vector<TagScore>& scores, std::string_view text);
void apply_time_evidence(std::vector<TagScore>& scores, std::string_view datetime);

// Highest first; equal scores keep their order and a NaN compares equal to everything.
void sort_scores(std::vector<TagScore>& scores);

// round(s × 10000) / 10000 in double precision, halves away from zero; none when not finite.
std::optional<double> round_score(float s);

std::vector<AutoTag> tag_suggestion_groups(const std::vector<TagScore>& sorted, std::uint64_t top_k, float threshold);

std::vector<AutoTag> tag_photo(std::string_view path, std::span<const float> v,
                               const std::vector<LabelEmbedding>& labels, const TextEvidence& texts,
                               const DateEvidence& dates, std::uint64_t top_k, float threshold);

}  // namespace qm::service
