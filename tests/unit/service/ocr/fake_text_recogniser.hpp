// fake_text_recogniser: the text recogniser of the OCR service tests, put in place of the
// worker pool. Each case says how its photos read; the models' readiness stays the real shared
// step, so a case without usable models still sees OCR unavailable. One for the whole binary:
// photo threads a case left behind may still read through it after the case ended.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ocr/ocr_engine.hpp"
#include "ocr/ocr_hub.hpp"

namespace qm_test {

using PhotoReading =
    std::function<qm::Result<std::vector<qm::TextLine>>(const std::string& path, std::chrono::milliseconds limit)>;

class FakeTextRecogniser : public qm::ocr::TextRecogniser {
public:
    qm::Result<void> prepare(const std::filesystem::path& model_dir) const override {
        return qm::ocr::ensure_ocr_engine_ready(model_dir);
    }
    bool ready() const override { return qm::ocr::ocr_ready().load(); }
    void reads_with(PhotoReading reading) {
        std::lock_guard lock(mu_);
        reading_ = std::move(reading);
    }
    qm::Result<std::vector<qm::TextLine>> recognise(std::string_view path,
                                                    std::optional<std::chrono::milliseconds> limit) const override {
        PhotoReading reading;
        {
            std::lock_guard lock(mu_);
            reading = reading_;
        }
        if (!reading) return qm::fail_text(qm::ErrorCode::busy, "the case set no reading");
        return reading(std::string(path), limit.value_or(std::chrono::milliseconds(0)));
    }

private:
    mutable std::mutex mu_;
    PhotoReading reading_;
};

// The fake in place of the process's recogniser, with no reading yet, for as long as this lives.
class FakeTextRecogniserInPlace {
public:
    FakeTextRecogniserInPlace() {
        fake().reads_with(nullptr);
        qm::ocr::set_text_recogniser(&fake());
    }
    ~FakeTextRecogniserInPlace() { qm::ocr::set_text_recogniser(nullptr); }
    FakeTextRecogniserInPlace(const FakeTextRecogniserInPlace&) = delete;
    FakeTextRecogniserInPlace& operator=(const FakeTextRecogniserInPlace&) = delete;

    void reads_with(PhotoReading reading) { fake().reads_with(std::move(reading)); }

private:
    static FakeTextRecogniser& fake() {
        static auto* one = new FakeTextRecogniser;  // never freed: see above
        return *one;
    }
};

}  // namespace qm_test
