// paddle_ocr_engine: the PP-OCRv4 reader, built once from the two ONNX models and the
// character dictionary (bytes already read and checked by the caller). `ocr` detects under the
// detection lock, then recognises every box in parallel on the data-parallel pool, each model
// run holding one session lent from a fixed pool (half the processors, at least one; each with
// half the processors as intra-op threads, at least two). Nothing detected: the whole photo is
// read as one line. Thread-safe after creation; the detection lock is held for detection only.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "media/decode/image_decoder.hpp"
#include "ocr/ocr_error.hpp"
#include "ocr/text_detection.hpp"
#include "ocr/text_recognition.hpp"

namespace qm::ocr {

struct RecognizedText {
    std::string text;  // never empty
    float score = 0;
    float x = 0, y = 0, width = 0, height = 0;  // the box's axis-aligned bounds in photo pixels
};

enum class ResultOrder : std::uint8_t { top_to_bottom = 0, left_to_right = 1, by_score = 2 };

// One model run's output: its shape and its values as 32-bit floats.
struct ModelOutput {
    std::vector<std::int64_t> shape;
    std::vector<float> values;
};

class OnnxModel;  // one inference session with its first input's and output's names

struct EngineSizing {
    unsigned rec_sessions = 0;   // 0: half the processors, at least 1
    unsigned intra_threads = 0;  // 0: half the processors, at least 2
};
EngineSizing engine_sizing_for(unsigned logical_processors, EngineSizing asked = {});

// The recognition input's height and fixed width from its dimensions (dynamic ones −1): more
// than two dimensions → dim 2 raised to 1, else 48; four or more with dim 3 > 0 → fixed width.
struct RecGeometry {
    std::uint32_t height = 48;
    std::optional<std::uint32_t> fixed_width;
};
RecGeometry rec_geometry_from(const std::optional<std::vector<std::int64_t>>& input_dims);

// Splits the dictionary at line feeds (a CR before one dropped; nothing after a final LF).
OcrResult<std::vector<std::string>> parse_keys(std::span<const std::uint8_t> dictionary);

class PaddleOcrEngine {
public:
    static OcrResult<std::shared_ptr<PaddleOcrEngine>> create(std::span<const std::uint8_t> det_model,
                                                              std::span<const std::uint8_t> rec_model,
                                                              std::span<const std::uint8_t> dictionary,
                                                              EngineSizing sizing = {});
    ~PaddleOcrEngine();
    PaddleOcrEngine(const PaddleOcrEngine&) = delete;
    PaddleOcrEngine& operator=(const PaddleOcrEngine&) = delete;

    OcrResult<std::vector<RecognizedText>> ocr(const media::DecodedRgb& photo,
                                               ResultOrder order = ResultOrder::top_to_bottom) const;
    OcrResult<std::vector<TextBox>> detect(const media::DecodedRgb& photo, float box_threshold) const;

    // The bare model runs, for the benchmark's baseline: detection takes the lock, recognition
    // borrows a pooled session, like the pipeline does.
    OcrResult<ModelOutput> run_detection(const DetInput& input) const;
    OcrResult<ModelOutput> run_recognition(const CropTensor& crop) const;

    const RecGeometry& rec_geometry() const { return geometry_; }

private:
    PaddleOcrEngine() = default;
    OcrResult<DecodedLine> recognize_box(const media::DecodedRgb& photo, const Quad& box) const;

    mutable std::mutex det_lock_;
    std::unique_ptr<OnnxModel> det_;
    mutable std::mutex pool_mu_;
    mutable std::condition_variable pool_cv_;
    mutable std::deque<std::unique_ptr<OnnxModel>> pool_;
    std::size_t pool_size_ = 0;
    std::vector<std::string> keys_;
    bool space_is_last_ = false;
    RecGeometry geometry_;
};

}  // namespace qm::ocr
