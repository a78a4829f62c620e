/*
 * Answers both questions without looking for an adapter: the recommendation is the CPU, preceded
 * by a warning in the log, and the device choice is an error. Callers therefore need a CPU path
 * that works without a DmlDeviceChoice.
 */
#include "ml/runtime/ep_detector.hpp"

#include "core/log/logger.hpp"

namespace qm::ml {
namespace {

constexpr std::string_view kLog = "quillmere_lib::ml::ep_detector";
constexpr std::string_view kNoDxgi = "DXGI is not available on Linux";

}  // namespace

std::string_view recommended_ep_name(RecommendedEp ep) { return ep == RecommendedEp::directml ? "directml" : "cpu"; }

RecommendedEp detect_recommended_ep() {
    log::warn(kLog, "[EpDetector] DXGI enumeration failed, fallback to CPU");
    log::info(kLog, "[EpDetector] Detected recommended EP: {}", recommended_ep_name(RecommendedEp::cpu));
    return RecommendedEp::cpu;
}

Result<DmlDeviceChoice> pick_dml_device() { return fail("CreateDXGIFactory1: {}", kNoDxgi); }

}  // namespace qm::ml
