/*
 * Scores one photo's vector against the label vectors and turns the result into a short list of
 * tags. embed_tag_labels prepares the label vectors, and the two evidence builders key texts and
 * dates by path_key. tag_photo then runs the steps for a photo: cosine scores, bonuses from text
 * and time, sorting, and the choice of tags. The order matters, because bonuses change the ranking
 * and the choice stops at the first score that is too low. The functions share no mutable state.
 */
#include "service/tagging/tag_scoring.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "service/tagging/tag_vocabulary.hpp"
#include "core/vector_math.hpp"

namespace qm::service {
namespace {

// A label missing from the list, for instance one that could not be embedded, simply gets no
// bonus.
void add_bonus(std::vector<TagScore>& scores, std::string_view label, float amount) {
    for (auto& s : scores) {
        if (s.label == label) s.score += amount;
    }
}

// The number of Unicode scalar values of UTF-8 text (continuation bytes do not count).
std::size_t scalar_count(std::string_view text) {
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Two bytes read as an unsigned decimal, a leading "+" allowed ("+5" reads 5).
std::optional<unsigned> two_digits(char a, char b) {
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (!digit(b)) return std::nullopt;
    if (a == '+') return static_cast<unsigned>(b - '0');
    if (!digit(a)) return std::nullopt;
    return static_cast<unsigned>((a - '0') * 10 + (b - '0'));
}

}  // namespace

// Evidence maps and lookups both go through this, so "C:\a\b.jpg" and "C:/a/b.jpg" meet under one
// key.
std::string path_key(std::string_view path) {
    std::string key(path);
    std::replace(key.begin(), key.end(), '\\', '/');
    return key;
}

// A label's vector is the mean of its embedded prompts, scaled to unit length. A prompt that fails
// is reported and left out of the mean, so two good prompts out of three are divided by 2.
std::vector<LabelEmbedding> embed_tag_labels(const ml::EmbeddingProvider& provider, const PromptFailure& failed) {
    std::vector<LabelEmbedding> out;
    out.reserve(kAutoTagLabels.size());
    for (const auto& row : kAutoTagLabels) {
        std::vector<float> sum;
        std::size_t n = 0;
        for (const auto& prompt : tag_label_prompts(row.label)) {
            auto e = provider.embed_text(prompt);
            if (!e) {
                if (failed) failed(prompt, e.error().message);
                continue;
            }
            if (sum.size() < e->size()) sum.resize(e->size(), 0.0f);
            for (std::size_t i = 0; i < e->size(); ++i) sum[i] += (*e)[i];
            ++n;
        }
        // Without this, a label whose prompts all failed would be divided by zero. It is left out,
        // so the result can be shorter than the vocabulary.
        if (n == 0) continue;
        for (auto& x : sum) x /= static_cast<float>(n);
        core::normalise_l2(sum);
        out.push_back({std::string(row.label), std::move(sum)});
    }
    return out;
}

std::vector<TagScore> score_labels(std::span<const float> v, const std::vector<LabelEmbedding>& labels) {
    std::vector<TagScore> out;
    out.reserve(labels.size());
    // Each score holds a view of e.label, so the label list must outlive the scores.
    for (const auto& e : labels) out.push_back({e.label, core::cosine(v, e.vector)});
    return out;
}

TextEvidence texts_by_normalized_path(const std::unordered_map<std::string, std::vector<std::string>>& lines) {
    TextEvidence out;
    for (const auto& [path, list] : lines) {
        std::string joined;
        // Lines are joined without a separator, so a keyword broken across two lines is still
        // found.
        for (const auto& l : list) joined += l;
        out.insert_or_assign(path_key(path), std::move(joined));
    }
    return out;
}

DateEvidence dates_by_normalized_path(const std::unordered_map<std::string, std::string>& dates) {
    DateEvidence out;
    for (const auto& [path, when] : dates) out.insert_or_assign(path_key(path), when);
    return out;
}

void apply_text_evidence(std::vector<TagScore>& scores, std::string_view text) {
    if (text.empty()) return;
    // Counts different keywords, not occurrences: one keyword found three times counts once and
    // earns nothing. Two keywords in a text of 40 characters or more raise "文档" by 0.09 in total.
    const auto found = std::count_if(kReceiptKeywords.begin(), kReceiptKeywords.end(),
                                     [&](std::string_view k) { return text.find(k) != std::string_view::npos; });
    if (found >= 2) {
        add_bonus(scores, "文档", 0.06f);
        add_bonus(scores, "书籍", 0.03f);
    }
    if (scalar_count(text) >= 40) add_bonus(scores, "文档", 0.03f);
}

void apply_time_evidence(std::vector<TagScore>& scores, std::string_view c) {
    // The hour ends at index 12, so 13 bytes are the least that can be read.
    if (c.size() < 13) return;
    // The positions below are byte offsets and match characters only in pure ASCII text.
    if (std::any_of(c.begin(), c.end(), [](char ch) { return static_cast<unsigned char>(ch) >= 0x80; })) return;
    const auto month = two_digits(c[5], c[6]);
    const auto hour = two_digits(c[11], c[12]);
    if (!month || !hour || *month < 1 || *month > 12 || *hour > 23) return;
    const unsigned m = *month, h = *hour;
    if (m >= 3 && m <= 5) add_bonus(scores, "春天", 0.03f);
    else if (m >= 6 && m <= 8) add_bonus(scores, "夏天", 0.03f);
    else if (m >= 9 && m <= 11) add_bonus(scores, "秋天", 0.03f);
    else add_bonus(scores, "冬天", 0.03f);
    // The hour ranges overlap on purpose of the rules as coded: hour 19 raises both "日落" and "夜景",
    // hour 4 only "夜景". Month 12 at hour 22 raises "冬天", "星空", "夜景" and "雪景".
    if (h >= 5 && h <= 7) add_bonus(scores, "日出", 0.04f);
    if (h >= 17 && h <= 19) add_bonus(scores, "日落", 0.04f);
    if (h <= 3 || h >= 21) add_bonus(scores, "星空", 0.04f);
    if (h <= 4 || h >= 19) add_bonus(scores, "夜景", 0.02f);
    if (m == 12 || m <= 2) add_bonus(scores, "雪景", 0.02f);
}

void sort_scores(std::vector<TagScore>& scores) {
    // An insertion sort: the comparison "strictly lower" is false against a NaN, so a NaN stays
    // where it is relative to its neighbours, which a library sort would not promise.
    for (std::size_t i = 1; i < scores.size(); ++i) {
        for (std::size_t j = i; j > 0 && scores[j - 1].score < scores[j].score; --j) std::swap(scores[j - 1], scores[j]);
    }
}

std::optional<double> round_score(float s) {
    // 0.31236 becomes 3123.6, then 3124, then 0.3124.
    const double r = std::round(static_cast<double>(s) * 10000.0) / 10000.0;
    if (!std::isfinite(r)) return std::nullopt;
    return r;
}

// Expects the scores highest first, since the first one below the threshold ends the search. A
// top_k of 0 gives an empty list.
std::vector<AutoTag> tag_suggestion_groups(const std::vector<TagScore>& sorted, std::uint64_t top_k, float threshold) {
    std::vector<AutoTag> out;
    std::array<bool, kTagSynonymGroups.size()> used{};
    for (const auto& s : sorted) {
        if (out.size() >= top_k) break;
        // The unrounded score is compared: 0.25996 misses a threshold of 0.26 although it would
        // round to 0.26.
        if (s.score < threshold) break;
        std::string_view name = s.label;
        if (auto g = synonym_group_of(s.label)) {
            // The group's tag already stands with its higher score. The second member is passed
            // over and uses up none of the top_k places.
            if (used[*g]) continue;
            used[*g] = true;
            name = kTagSynonymGroups[*g].name;
        }
        out.push_back({std::string(name), round_score(s.score)});
    }
    return out;
}

std::vector<AutoTag> tag_photo(std::string_view path, std::span<const float> v,
                               const std::vector<LabelEmbedding>& labels, const TextEvidence& texts,
                               const DateEvidence& dates, std::uint64_t top_k, float threshold) {
    auto scores = score_labels(v, labels);
    const std::string key = path_key(path);
    if (!texts.empty()) {
        if (auto it = texts.find(key); it != texts.end()) apply_text_evidence(scores, it->second);
    }
    if (!dates.empty()) {
        if (auto it = dates.find(key); it != dates.end()) apply_time_evidence(scores, it->second);
    }
    // Sorted only after the bonuses: a cosine of 0.24 with a bonus of 0.03 reaches 0.27 and can
    // pass a threshold of 0.26.
    sort_scores(scores);
    return tag_suggestion_groups(scores, top_k, threshold);
}

}  // namespace qm::service
