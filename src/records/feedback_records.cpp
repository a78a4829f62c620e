/*
 * Converts feedback and window-state records to and from JSON text. One table of category words
 * serves both directions: writing indexes it by enumerator and reading searches it, so its order
 * has to follow the enum.
 */
#include "records/feedback_records.hpp"

namespace qm {

namespace {
constexpr std::string_view kCategories[] = {"bug", "suggestion", "question"};
}

std::string_view feedback_category_word(FeedbackCategory category) {
    return kCategories[static_cast<std::size_t>(category)];
}

Result<Feedback> decode_feedback(std::string_view text) { return json::parse<Feedback>(text); }
Result<SavedWindowState> decode_window_state(std::string_view text) { return json::parse<SavedWindowState>(text); }

std::string feedback_file_text(const Feedback& feedback) { return json::to_pretty_text(feedback); }
std::string feedback_list_text(const std::vector<Feedback>& feedback) { return json::to_text(feedback); }
std::string window_state_file_text(const SavedWindowState& state) { return json::to_pretty_text(state); }

}  // namespace qm

namespace qm::json {

Result<void> Codec<FeedbackCategory>::read(Source& s, FeedbackCategory& out) {
    auto kind = s.peek();
    if (!kind) return std::unexpected(kind.error());
    // Checked before reading, so a number or null is reported as a wrong type.
    if (*kind != Kind::string) return std::unexpected(invalid_type(s, "variant identifier"));
    auto word = s.read_string();
    if (!word) return std::unexpected(word.error());
    for (std::size_t i = 0; i < std::size(kCategories); ++i) {
        if (kCategories[i] == *word) {
            // The position is the enumerator: "suggestion" matches at i = 1. Matching is exact, so
            // "Bug" is refused.
            out = static_cast<FeedbackCategory>(i);
            return {};
        }
    }
    // This list repeats the table, so a new category goes into both.
    return std::unexpected(unknown_variant(s, *word, {"bug", "suggestion", "question"}));
}

}  // namespace qm::json
