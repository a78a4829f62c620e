// text_recogniser: the one door through which a photo file becomes its lines of text in reading
// order, and through which the text-recognition models are brought into service. Two
// implementations: the engine in this process (ocr/ocr_engine; an --ocr-worker child reads with
// it) and the application's worker pool (ocr/ocr_worker_pool), which hands each photo to a
// child; ocr/ocr_hub says which one the process uses. The models' readiness is process-wide
// (OCR_READY): both implementations take the engine's one readiness step. Errors are the user's
// texts; a failure of the workers themselves has the kind busy (the photo may be tried again).
// Every operation is const, blocking (call it off the asynchronous workers) and safe from any
// thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "records/ocr_worker_lines.hpp"

namespace qm::ocr {

class TextRecogniser {
public:
    virtual ~TextRecogniser() = default;

    // The readiness step before reading: makes the models of `model_dir` usable. The engine in a
    // worker loads them; the application process confirms they are present and genuine (their
    // digests) and leaves the loading to the workers. Unusable files are no error: ready() stays
    // false (logged). Cheap once ready. Errors: the engine's load texts (ocr_engine).
    virtual Result<void> prepare(const std::filesystem::path& model_dir) const = 0;
    virtual bool ready() const = 0;  // OCR_READY: the readiness step passed once in this process

    // Readers brought up before photos are sent: the pool starts its children on `model_dir`
    // (again when they have all ended); in process nothing. Call it from a thread that was never
    // reniced: children inherit the caller's nice value.
    virtual void start(const std::filesystem::path& model_dir) const;

    // One photo file's lines in reading order (none when it shows no text). `limit` bounds the
    // wait once the photo has reached a worker; at the limit the photo is given up with the kind
    // cancelled. The engine in this process reads while the caller waits and takes no limit.
    virtual Result<std::vector<TextLine>> recognise(std::string_view path,
                                                    std::optional<std::chrono::milliseconds> limit = std::nullopt) const = 0;

    // The periodic idle check: lets the readers go after their idle time (true when it did).
    virtual bool unload_if_idle() const;
};

}  // namespace qm::ocr
