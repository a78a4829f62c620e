// device_lost: whether an ONNX Runtime error means the GPU device was lost or reset (a transient
// fault: the provider is retried later, never recorded as failed). The runtime says so only in
// its text, so its text is read once, where the runtime's exception is caught, and the error
// carries the kind (ErrorCode::device_lost) from there on; nothing past that reads the text.
#pragma once

#include <string_view>

#include "platform/error.hpp"

namespace qm::ml {

// File names inside the text (paths, "image_encoder_dml.onnx", "DirectML.dll") never count.
bool is_device_lost_error(std::string_view error);

// The kind of an error the runtime raised with this text: device_lost or io.
ErrorCode ort_error_kind(std::string_view ort_text);

}  // namespace qm::ml
