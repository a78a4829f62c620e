// feedback_records: the two small records the back end writes and reads back: Feedback, one
// message from the feedback dialog (one pretty file each; list_feedback answers the compact
// array), and SavedWindowState, the main window's geometry in the `window-state` store (pretty
// file; its change event carries json::to_value, keys sorted). Readers take one whole text,
// an object in any key order (unknown keys skipped, repeats refused) or the array of values;
// every key is required except Feedback's `screenshot` (missing or null: none).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/json_codec.hpp"

namespace qm {

enum class FeedbackCategory { bug, suggestion, question };
std::string_view feedback_category_word(FeedbackCategory category);

struct Feedback {
    FeedbackCategory category = FeedbackCategory::bug;
    std::string message;
    std::optional<std::string> screenshot;  // as the UI sent it
    std::string app_version;
    std::string os;
    std::int64_t timestamp = 0;  // Unix seconds
    bool operator==(const Feedback&) const = default;
};

struct SavedWindowState {
    std::int32_t x = 0;
    std::int32_t y = 0;
    double width = 0;
    double height = 0;
    bool maximized = false;
    bool operator==(const SavedWindowState&) const = default;
};

}  // namespace qm

template <>
struct qm::json::Codec<qm::FeedbackCategory> {
    static Result<void> read(Source& s, FeedbackCategory& out);
    static void write(Writer& w, FeedbackCategory v) { w.string(feedback_category_word(v)); }
    static Value to_value(FeedbackCategory v) { return Value(std::string(feedback_category_word(v))); }
};

namespace qm {

inline const auto& json_schema(json::Tag<Feedback>) {
    using S = Feedback;
    static const auto s = json::record("Feedback", json::required("category", &S::category),
                                       json::required("message", &S::message),
                                       json::field("screenshot", &S::screenshot),
                                       json::required("app_version", &S::app_version), json::required("os", &S::os),
                                       json::required("timestamp", &S::timestamp));
    return s;
}

inline const auto& json_schema(json::Tag<SavedWindowState>) {
    using S = SavedWindowState;
    static const auto s = json::record("SavedWindowState", json::required("x", &S::x), json::required("y", &S::y),
                                       json::required("width", &S::width), json::required("height", &S::height),
                                       json::required("maximized", &S::maximized));
    return s;
}

Result<Feedback> decode_feedback(std::string_view text);
Result<SavedWindowState> decode_window_state(std::string_view text);

std::string feedback_file_text(const Feedback& feedback);                // pretty
std::string feedback_list_text(const std::vector<Feedback>& feedback);   // compact array, order kept
std::string window_state_file_text(const SavedWindowState& state);       // pretty

}  // namespace qm
