// feedback_files: the feedback dialog's messages, kept only on this computer: one pretty JSON
// file "feedback_<unix seconds>.json" each under the data folder's `feedback` (a second one in
// the same second gets "_1", then "_2" ...: files are created exclusively, never replaced;
// each is written whole and flushed under a hidden temp name before it takes its own),
// listed back newest first, removed as a whole on request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.hpp"
#include "records/feedback_records.hpp"

namespace qm::service {

struct FeedbackIn {
    std::string category;  // "question", "suggestion"; anything else is a bug report
    std::string message;
    std::optional<std::string> screenshot;
    std::string app_version;
};

std::filesystem::path feedback_dir();  // not created

// What one feedback may carry: the dialog's own bounds (a message of at most 2000 characters, a
// version word) and a screenshot that is what the dialog makes, a base64 data: URL of a PNG or a
// JPEG of at most 2 MiB. Anything else is refused (invalid_argument, naming the argument).
inline constexpr std::size_t kFeedbackMaxMessageChars = 2000;
inline constexpr std::size_t kFeedbackMaxVersionBytes = 64;
inline constexpr std::size_t kFeedbackMaxScreenshotBytes = 2u << 20;
Result<void> check_feedback(const FeedbackIn& in);

// Checked first (check_feedback); the path of the file written.
Result<std::filesystem::path> submit_feedback(const std::filesystem::path& dir, const FeedbackIn& in,
                                              std::int64_t now_s);
Result<std::vector<Feedback>> list_feedback(const std::filesystem::path& dir);
Result<void> clear_feedback(const std::filesystem::path& dir);

}  // namespace qm::service
