// ocr_engine: the process's one text-recognition engine, and the text recogniser in this process
// (in_process_ocr). In an OCR worker child (marked by ocr_worker_process()) it loads the
// PP-OCRv4 reader from the model folder and recognises photo files; in the application process
// it never loads: readiness there means the model files are present and genuine (their SHA-256
// digests, cached by size and mtime), and the worker pool does the reading. Missing, short or
// altered model files leave OCR unavailable (logged) without being an error. Blocking
// functions: call them off the asynchronous workers. Safe from any thread.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "media/decode/image_decoder.hpp"
#include "media/decode/photo_file.hpp"
#include "ocr/paddle_ocr_engine.hpp"
#include "ocr/text_recogniser.hpp"
#include "platform/error.hpp"
#include "records/ocr_worker_lines.hpp"

namespace qm::ocr {

namespace fs = std::filesystem;

inline constexpr const char* kDetModelFile = "ch_PP-OCRv4_det_infer.onnx";
inline constexpr const char* kRecModelFile = "ch_PP-OCRv4_rec_infer.onnx";
inline constexpr const char* kDictFile = "ppocr_keys_v1.txt";
inline constexpr std::uintmax_t kMinModelBytes = 1'000'000;
inline constexpr std::uintmax_t kMinDictBytes = 10'000;

std::atomic<bool>& ocr_worker_process();  // OCR_WORKER_PROCESS: set once by the worker's entry
std::atomic<bool>& ocr_ready();           // OCR_READY: never cleared

// True when the file has no expected digest or its bytes match it (else the warning is logged).
bool verify_model_digest(std::string_view file_name, std::span<const std::uint8_t> bytes);
// Presence and minimum sizes, detection model first; no digest.
bool ocr_models_present(const fs::path& model_dir);
// Worker: loads the engine unless loaded (success without an engine when the files are not
// usable). Errors: "读取检测模型失败: {}" / "读取识别模型失败: {}" / "读取字典失败: {}",
// "创建 OCR 引擎失败: {}".
Result<void> load_ocr_engine(const fs::path& model_dir, EngineSizing sizing = {});
// Worker: load_ocr_engine once for concurrent callers. Application process: the file check,
// digests included, setting ocr_ready() when it passes.
Result<void> ensure_ocr_engine_ready(const fs::path& model_dir);
// The loaded engine of this process, if any.
std::shared_ptr<const PaddleOcrEngine> loaded_ocr_engine();
// The idle check: no engine is ever loaded in the application process, so this answers false.
bool spawn_ocr_idle_unloader();

// The pixels to read: unchanged within `longest_side`, else resampled with Lanczos3 so that
// the longer side is `longest_side` (a side never below 1).
Result<media::DecodedRgb> scale_for_ocr(std::span<const std::uint8_t> pixels, std::uint32_t width,
                                        std::uint32_t height, std::uint32_t longest_side);
// The same for a decoded image the caller is done with: within `longest_side` it is moved, not copied.
Result<media::DecodedRgb> scale_for_ocr(media::DecodedRgb&& image, std::uint32_t longest_side);

// The engine as the text recogniser: ready once its engine is loaded, each photo read by
// ocr_image_file with the data folder's thumbnails (the application process refuses).
const TextRecogniser& in_process_ocr();

// One photo file in reading order (worker only; the thumbnail and a 960-px detection screen the
// file first, so a photo without text is never read in full). `thumbnail_dir` is where its
// thumbnail may be; empty: no thumbnail screen. A large JPEG is shrunk on load by a power of two
// that keeps its longer side at or above the side it is read at, then resampled as above. The
// photo is read through its one PhotoFile (one open, one EXIF parse), the thumbnail through one
// open of its own.
Result<std::vector<TextLine>> ocr_image_file(media::PhotoFile& photo, const fs::path& thumbnail_dir = {});

}  // namespace qm::ocr
