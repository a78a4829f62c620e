// clip_inference: the runs of a loaded in-process CLIP engine, each vector checked and
// normalised. A failed batch falls back: texts one by one; images on the CPU fallback session,
// or one by one after a GPU reset (which also arms the batch-size override), while the main
// provider is marked failed its recovery probe decides. One failing input fails the call: a
// shorter list would pair vectors with the wrong inputs. Each session admits one run at a time.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ml/engine/clip_sessions.hpp"
#include "ml/provider.hpp"

namespace qm::ml {

Result<Embedding> infer_text(ClipSessions& engine, std::string_view text);
Result<std::vector<Embedding>> infer_texts(ClipSessions& engine, std::span<const std::string> texts);
// `pixels`: one preprocessed image tensor.
Result<Embedding> infer_image(ClipSessions& engine, std::span<const float> pixels);
Result<std::vector<Embedding>> infer_images(ClipSessions& engine, std::span<const std::vector<std::uint8_t>> images);
// `rgb`: kClipRgbBytes of the model's input size, as the worker's image_rgb requests carry.
Result<Embedding> infer_image_rgb(ClipSessions& engine, std::span<const std::uint8_t> rgb);
Result<std::vector<Embedding>> infer_images_rgb(ClipSessions& engine, std::span<const std::vector<std::uint8_t>> rgbs);

}  // namespace qm::ml
