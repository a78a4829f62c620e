// device_lost: whether an inference or probe error means the GPU device was lost or reset
// (a transient fault: the provider is retried later, never recorded as failed).
#pragma once

#include <string_view>

namespace qm::ml {

// File names inside the text (paths, "image_encoder_dml.onnx", "DirectML.dll") never count.
bool is_device_lost_error(std::string_view error);

}  // namespace qm::ml
