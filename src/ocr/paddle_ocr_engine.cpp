/*
 * Reads the text of a photo with two ONNX models: one finds the text boxes, the other turns each
 * box's crop into characters. Creation loads the detection model, then one recognition session
 * whose declared shapes give the crop size and the check against the dictionary, and last fills
 * the rest of the session pool. A full read detects first, recognises the boxes in parallel and
 * sorts the lines found. Detection runs one at a time under its lock, while recognition borrows a
 * session, runs it with the pool unlocked and puts it back. Failures travel as result values, with
 * ONNX Runtime's exceptions caught at the model wrapper.
 */
#include "ocr/paddle_ocr_engine.hpp"

#include <algorithm>
#include <cmath>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>

#include "core/log/logger.hpp"
#include "core/runtime.hpp"
#include "ml/runtime/ort_runtime.hpp"
#include "platform/processors.hpp"
#include "records/json_writer.hpp"

namespace qm::ocr {

// Takes no lock of its own: the engine sees to it that one thread at a time uses an instance,
// through the detection lock or by lending it from the pool.
class OnnxModel {
public:
    static OcrResult<std::unique_ptr<OnnxModel>> create(std::span<const std::uint8_t> bytes, unsigned intra_threads) {
        // Comes before the first use of the runtime's environment or a session, so a runtime that
        // cannot be set up is reported as a model error.
        if (auto r = ml::ensure_ort_runtime(); !r) return ocr_fail(OcrErrorKind::model, r.error().message);
        log::info(kOcrLogTarget, "[ep] CPU: graph optimization Level2, intra_threads={}", intra_threads);
        auto options = ml::cpu_session_options(intra_threads, true);
        if (!options) return ocr_fail(OcrErrorKind::model, options.error().message);
        try {
            // The constructor is private, so std::make_unique could not call it.
            auto m = std::unique_ptr<OnnxModel>(new OnnxModel(
                Ort::Session(ml::ort_env(), bytes.data(), bytes.size(), *options)));
            Ort::AllocatorWithDefaultOptions alloc;
            // Checked before index 0 is asked for its name and, later, its shape.
            if (m->session_.GetInputCount() == 0 || m->session_.GetOutputCount() == 0) {
                return ocr_fail(OcrErrorKind::model, "model without an input or an output");
            }
            // The runtime returns a name that is freed at the end of this statement; the string
            // member takes its copy before that.
            m->input_name_ = m->session_.GetInputNameAllocated(0, alloc).get();
            m->output_name_ = m->session_.GetOutputNameAllocated(0, alloc).get();
            return m;
        } catch (const Ort::Exception& e) {
            return ocr_fail(OcrErrorKind::model, e.what());
        }
    }

    std::optional<std::vector<std::int64_t>> input_dims() const { return dims(session_.GetInputTypeInfo(0)); }
    std::optional<std::vector<std::int64_t>> output_dims() const { return dims(session_.GetOutputTypeInfo(0)); }

    OcrResult<ModelOutput> run(std::span<const float> data, std::array<std::int64_t, 4> shape) {
        try {
            // The tensor wraps the caller's memory without copying it, so the data must stay alive
            // until Run returns. The cast is there because the call takes a non-const pointer,
            // although the values are an input.
            Ort::Value input = Ort::Value::CreateTensor<float>(memory_, const_cast<float*>(data.data()), data.size(),
                                                               shape.data(), shape.size());
            const char* in = input_name_.c_str();
            const char* out = output_name_.c_str();
            auto outputs = session_.Run(Ort::RunOptions{nullptr}, &in, &input, 1, &out, 1);
            if (outputs.empty() || !outputs[0].IsTensor()) return ocr_fail(OcrErrorKind::model, "no tensor output");
            auto info = outputs[0].GetTensorTypeAndShapeInfo();
            // The typed pointer below does not convert, so values of another element type would be
            // misread as floats.
            if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
                return ocr_fail(OcrErrorKind::model, "output is not float32");
            }
            ModelOutput result;
            result.shape = info.GetShape();
            const float* p = outputs[0].GetTensorData<float>();
            // Copied out because the runtime's tensor is released when this method returns.
            result.values.assign(p, p + info.GetElementCount());
            return result;
        } catch (const Ort::Exception& e) {
            return ocr_fail(OcrErrorKind::model, e.what());
        }
    }

private:
    explicit OnnxModel(Ort::Session s) : session_(std::move(s)) {}
    static std::optional<std::vector<std::int64_t>> dims(const Ort::TypeInfo& t) {
        if (t.GetONNXType() != ONNX_TYPE_TENSOR) return std::nullopt;
        return t.GetTensorTypeAndShapeInfo().GetShape();
    }
    Ort::Session session_;
    Ort::MemoryInfo memory_ = Ort::MemoryInfo::CreateCpu(OrtDeviceAllocator, OrtMemTypeCPU);
    std::string input_name_;
    std::string output_name_;
};

// A size that was asked for is used as it is; zero means derive it. Eight processors give 4
// sessions of 4 threads, one gives 1 session of 2 threads, and an unknown count of 0 is treated as
// two processors.
EngineSizing engine_sizing_for(unsigned logical_processors, EngineSizing asked) {
    const unsigned cores = logical_processors ? logical_processors : 2;
    EngineSizing s;
    s.rec_sessions = asked.rec_sessions ? asked.rec_sessions : std::max(1u, cores / 2);
    s.intra_threads = asked.intra_threads ? asked.intra_threads : std::max(2u, cores / 2);
    return s;
}

// {-1, 3, 48, -1} gives height 48 and no fixed width, so crops may vary in width; {1, 3, 48, 320}
// fixes the width at 320. An input whose shape cannot be read gets 48 by 320.
RecGeometry rec_geometry_from(const std::optional<std::vector<std::int64_t>>& dims) {
    if (!dims) return {48, 320};
    RecGeometry g;
    g.height = dims->size() > 2 ? static_cast<std::uint32_t>(std::max<std::int64_t>((*dims)[2], 1)) : 48;
    if (dims->size() >= 4 && (*dims)[3] > 0) g.fixed_width = static_cast<std::uint32_t>((*dims)[3]);
    return g;
}

OcrResult<std::vector<std::string>> parse_keys(std::span<const std::uint8_t> dictionary) {
    std::string_view text(reinterpret_cast<const char*>(dictionary.data()), dictionary.size());
    if (!json::is_valid_utf8(text)) return ocr_fail(OcrErrorKind::utf8, "invalid utf-8 sequence in the dictionary");
    std::vector<std::string> keys;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // A blank line in the middle is kept as an empty key, so the keys after it keep their
        // positions: "a", a blank line and "b" give three entries.
        keys.emplace_back(line);
        start = end + 1;
    }
    return keys;
}

// Defined here because destroying the model pointers needs the complete OnnxModel type, which the
// header only declares.
PaddleOcrEngine::~PaddleOcrEngine() = default;

OcrResult<std::shared_ptr<PaddleOcrEngine>> PaddleOcrEngine::create(std::span<const std::uint8_t> det_model,
                                                                    std::span<const std::uint8_t> rec_model,
                                                                    std::span<const std::uint8_t> dictionary,
                                                                    EngineSizing asked) {
    log::info(kOcrLogTarget, "[ocr] creating engine with device: CPU");
    const unsigned cores = platform::logical_core_count();
    const EngineSizing sizing = engine_sizing_for(cores, asked);
    std::shared_ptr<PaddleOcrEngine> e(new PaddleOcrEngine());
    auto det = OnnxModel::create(det_model, sizing.intra_threads);
    if (!det) return std::unexpected(det.error());
    e->det_ = std::move(*det);
    auto first = OnnxModel::create(rec_model, sizing.intra_threads);
    if (!first) return std::unexpected(first.error());
    // Read from the first session before it is moved into the pool; the other sessions are built
    // from the same bytes and share this geometry.
    e->geometry_ = rec_geometry_from((*first)->input_dims());
    auto keys = parse_keys(dictionary);
    if (!keys) return std::unexpected(keys.error());
    e->keys_ = std::move(*keys);
    const auto out_dims = (*first)->output_dims();
    // An unreadable shape and a dynamic last dimension (-1) both become 0 classes, which leads to
    // the warning below but does not stop creation.
    const std::int64_t classes = out_dims && !out_dims->empty() ? std::max<std::int64_t>(out_dims->back(), 0) : 0;
    const auto n = static_cast<std::int64_t>(e->keys_.size());
    log::info(kOcrLogTarget, "[ocr] keys: {} lines, model output classes: {} (blank + {} chars)", n, classes,
              std::max<std::int64_t>(classes - 1, 0));
    // PP-OCR dictionaries leave out the space the model appends as its last class.
    e->space_is_last_ = classes == n + 2;
    if (classes != n + 1 && !e->space_is_last_) {
        log::warn(kOcrLogTarget, "[ocr] WARNING: keys({}) + 1(blank) = {} != model_classes({})", n, n + 1, classes);
    }
    e->pool_size_ = sizing.rec_sessions;
    log::info(kOcrLogTarget, "[ocr] creating rec session pool of size {} (cores={})", e->pool_size_, cores ? cores : 2);
    // The session used for inspection becomes the pool's first, so a pool of 4 loads the
    // recognition model four times, not five.
    e->pool_.push_back(std::move(*first));
    while (e->pool_.size() < e->pool_size_) {
        auto more = OnnxModel::create(rec_model, sizing.intra_threads);
        if (!more) return std::unexpected(more.error());
        e->pool_.push_back(std::move(*more));
    }
    return e;
}

OcrResult<ModelOutput> PaddleOcrEngine::run_detection(const DetInput& input) const {
    std::lock_guard lock(det_lock_);
    return det_->run(input.tensor, {1, 3, input.padded_height, input.padded_width});
}

OcrResult<std::vector<TextBox>> PaddleOcrEngine::detect(const media::DecodedRgb& photo, float box_threshold) const {
    auto input = prepare_det_input(photo);
    if (!input) return std::unexpected(input.error());
    // Taken after the photo is prepared, so several photos can be resized side by side.
    // run_detection takes the same non-recursive mutex and so must not be called from here.
    std::lock_guard lock(det_lock_);
    auto out = det_->run(input->tensor, {1, 3, input->padded_height, input->padded_width});
    if (!out) return std::unexpected(out.error());
    // Dimensions 2 and 3 become the map's height and width below, so both must be there and
    // positive before they are cast to unsigned.
    if (out->shape.size() < 4 || out->shape[2] <= 0 || out->shape[3] <= 0) {
        return ocr_fail(OcrErrorKind::model, "detection output is not [N, C, H, W]");
    }
    return boxes_from_map(out->values, static_cast<std::uint32_t>(out->shape[3]),
                          static_cast<std::uint32_t>(out->shape[2]), *input, box_threshold);
}

OcrResult<ModelOutput> PaddleOcrEngine::run_recognition(const CropTensor& crop) const {
    std::unique_ptr<OnnxModel> session;
    {
        std::unique_lock lock(pool_mu_);
        // Blocks while every session is lent out. The predicate is tested again after each
        // wake-up, since another thread may have taken the returned session first.
        pool_cv_.wait(lock, [&] { return !pool_.empty(); });
        session = std::move(pool_.front());
        pool_.pop_front();
    }
    // Runs with the pool unlocked, so other sessions can work at the same time. A runtime error
    // comes back as a value, so the session is returned to the pool on that path too.
    auto out = session->run(crop.data, {1, 3, geometry_.height, crop.width});
    {
        std::lock_guard lock(pool_mu_);
        pool_.push_back(std::move(session));
    }
    pool_cv_.notify_one();
    return out;
}

OcrResult<DecodedLine> PaddleOcrEngine::recognize_box(const media::DecodedRgb& photo, const Quad& box) const {
    auto crop = crop_text_region(photo, box, geometry_.height, geometry_.fixed_width);
    if (!crop) return std::unexpected(crop.error());
    auto out = run_recognition(*crop);
    if (!out) return std::unexpected(out.error());
    // The second dimension is the number of time steps and the third the classes per step.
    // Negative sizes are refused because both are cast to an unsigned type.
    if (out->shape.size() < 3 || out->shape[1] < 0 || out->shape[2] < 0) {
        return ocr_fail(OcrErrorKind::model, "recognition output is not [N, T, C]");
    }
    return ctc_decode(out->values, static_cast<std::size_t>(out->shape[1]), static_cast<std::size_t>(out->shape[2]),
                      keys_, space_is_last_);
}

namespace {

// Corners (10, 20), (50, 22), (49, 40) and (9, 38) give x 9, y 20, width 41 and height 20. NaN
// coordinates are left out of the minimum and maximum.
RecognizedText bounded(std::string text, float score, const Quad& q) {
    float x0 = INFINITY, y0 = INFINITY, x1 = -INFINITY, y1 = -INFINITY;
    for (const auto& p : q) {
        if (!std::isnan(p.x)) x0 = std::min(x0, p.x), x1 = std::max(x1, p.x);
        if (!std::isnan(p.y)) y0 = std::min(y0, p.y), y1 = std::max(y1, p.y);
    }
    return {std::move(text), score, x0, y0, x1 - x0, y1 - y0};
}

// A comparison with a NaN counts as equal, so the stable sort keeps the box order there.
bool less_by(float a, float b) { return a < b; }

}  // namespace

OcrResult<std::vector<RecognizedText>> PaddleOcrEngine::ocr(const media::DecodedRgb& photo, ResultOrder order) const {
    auto boxes = detect(photo, kFullReadBoxThreshold);
    if (!boxes) return std::unexpected(boxes.error());
    std::vector<RecognizedText> out;
    if (boxes->empty()) {
        const float w = static_cast<float>(photo.width), h = static_cast<float>(photo.height);
        // Corners are pixel positions, so the far ones lie at w - 1 and h - 1, while the result
        // below reports the full width and height.
        const Quad whole{PointF{0, 0}, PointF{w - 1, 0}, PointF{w - 1, h - 1}, PointF{0, h - 1}};
        auto line = recognize_box(photo, whole);
        // The single line is the whole result here, so its error is returned; in the parallel loop
        // below a failed box is only left out.
        if (!line) return ocr_fail(OcrErrorKind::general, line.error().display());
        if (!line->text.empty()) out.push_back({std::move(line->text), line->score, 0, 0, w, h});
        return out;
    }
    // One place for each box: the tasks write to different elements and need no lock, and the
    // results keep the box order whichever thread finishes first.
    std::vector<std::optional<RecognizedText>> found(boxes->size());
    core::parallel_arena().execute([&] {
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, boxes->size()), [&](const auto& range) {
            for (std::size_t i = range.begin(); i != range.end(); ++i) {
                auto line = recognize_box(photo, (*boxes)[i].corners);
                // A box that fails or reads as empty leaves its place unset, so one bad crop does
                // not cost the other lines.
                if (!line || line->text.empty()) continue;
                found[i] = bounded(std::move(line->text), line->score, (*boxes)[i].corners);
            }
        });
    });
    for (auto& f : found) {
        if (f) out.push_back(std::move(*f));
    }
    switch (order) {
        case ResultOrder::top_to_bottom:
            // Compares exact positions and does not group boxes into rows: a box at y 100, x 500
            // comes before one at y 101, x 10. The left edge decides only when the tops are equal.
            std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
                if (less_by(a.y, b.y)) return true;
                if (less_by(b.y, a.y)) return false;
                return less_by(a.x, b.x);
            });
            break;
        case ResultOrder::left_to_right:
            std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
                if (less_by(a.x, b.x)) return true;
                if (less_by(b.x, a.x)) return false;
                return less_by(a.y, b.y);
            });
            break;
        case ResultOrder::by_score:
            std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.score > b.score; });
            break;
    }
    return out;
}

}  // namespace qm::ocr
