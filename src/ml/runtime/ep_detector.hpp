// ep_detector: which execution provider to try first and which GPU adapter DirectML would
// use. On Linux there is no DXGI: no adapter is ever found, the recommendation is the CPU,
// the adapter choice fails with "CreateDXGIFactory1: {}".
// (QUILLMERE_DML_DEVICE_* are consulted only after an adapter scan, so never here.)
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/error.hpp"

namespace qm::ml {

enum class RecommendedEp { directml, cpu };
std::string_view recommended_ep_name(RecommendedEp ep);  // "directml" / "cpu"

struct DmlDeviceChoice {
    std::optional<std::int32_t> device_id;  // none: DirectML's default adapter
    std::uint64_t dedicated_vram_mb = 0;
};

RecommendedEp detect_recommended_ep();
Result<DmlDeviceChoice> pick_dml_device();

}  // namespace qm::ml
