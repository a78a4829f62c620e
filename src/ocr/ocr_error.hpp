// ocr_error: the text-recognition library's error value. Each kind shows as its prefix and its
// text ("model error: …"); callers above the library pass display() on as their own text.
#pragma once

#include <expected>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace qm::ocr {

enum class OcrErrorKind { image, model, inference, preprocessing, decoding, utf8, degenerate, projection, general };

struct OcrError {
    OcrErrorKind kind = OcrErrorKind::general;
    std::string text;

    std::string display() const {
        switch (kind) {
            case OcrErrorKind::image: return "image error: " + text;
            case OcrErrorKind::model: return "model error: " + text;
            case OcrErrorKind::inference: return "inference failed: " + text;
            case OcrErrorKind::preprocessing: return "preprocessing failed: " + text;
            case OcrErrorKind::decoding: return "decoding failed: " + text;
            case OcrErrorKind::utf8: return "UTF-8 conversion failed: " + text;
            case OcrErrorKind::degenerate: return "degenerate text region: " + text;
            case OcrErrorKind::projection: return "projection failed: " + text;
            case OcrErrorKind::general: break;
        }
        return "general error: " + text;
    }
};

template <class T>
using OcrResult = std::expected<T, OcrError>;

inline std::unexpected<OcrError> ocr_fail(OcrErrorKind kind, std::string text) {
    return std::unexpected(OcrError{kind, std::move(text)});
}

// The log target of the library's own lines.
inline constexpr const char* kOcrLogTarget = "paddleocr_onnx";

}  // namespace qm::ocr
