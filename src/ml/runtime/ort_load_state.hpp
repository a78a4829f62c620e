// ort_load_state: whether the ONNX Runtime library load is under way and since when.
// The loader brackets its load with begin/end; the start-up watchdog reads both.
#pragma once

#include <chrono>
#include <optional>

namespace qm::ml {

void begin_ort_load();
void end_ort_load();
bool ort_load_pending();  // ORT_LOAD_PENDING
// The instant the first load began; nullopt until then.
std::optional<std::chrono::steady_clock::time_point> ort_load_started_at();

}  // namespace qm::ml
