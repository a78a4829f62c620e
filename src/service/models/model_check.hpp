// model_check: the trial load of a CLIP model file before it takes its final name. No digests
// are published for these files, so a download is accepted only when ONNX Runtime opens it on
// the CPU and its inputs and outputs carry the encoder's names (image: pixel_values ->
// out_embedding; text: input_ids, attention_mask -> out_embedding), or, for the vocabulary,
// when the tokenizer reads it and finds [UNK], [CLS] and [SEP] at 100, 101 and 102. The
// session is dropped at once. Blocking; loads ONNX Runtime into this process when it is not.
#pragma once

#include <filesystem>
#include <string_view>

#include "platform/error.hpp"

namespace qm::service {

enum class ModelFileKind { image_encoder, text_encoder, vocabulary };

// The kind a file of the model folder is, by its name.
ModelFileKind model_file_kind(std::string_view file_name);

Result<void> check_model_file(const std::filesystem::path& file, ModelFileKind kind);

}  // namespace qm::service
