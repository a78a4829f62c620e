// display_preview: what the full-screen viewer shows of a photo: the photo itself when the web view
// displays its format and its size is moderate, else a JPEG preview whose longer side is 1920, 2560
// or 3840 pixels (by the asked size), made once and kept in the preview cache.
// - Formats the web view cannot show (TIFF, HEIF, RAW, unknown), and files whose name says
//   another format than their bytes (a PNG named ".jpg"), always get a JPEG preview, at the
//   photo's own size when it is smaller (never enlarged).
// - Concurrent requests for one photo share one generation; at most 2 foreground and 1 background
//   generations run at once. Foreground work holds the drive gate's foreground mark; background
//   work takes a drive permit. Decoding shrinks on load only down to the preview size, then the
//   one resampler (Catmull-Rom) and the one JPEG encoder (quality 82, baseline) finish it; a
//   picture with transparent pixels shows them over the encoder's checkerboard.
// Callers check the asset scope first. Blocking; run on blocking threads.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "media/previews/preview_cache.hpp"
#include "platform/error.hpp"
#include "records/folder_records.hpp"

namespace qm::media {

inline constexpr int kPreviewQuality = 82;

std::uint32_t preview_size_for(std::optional<std::uint32_t> target_px);
// Bytes the web view shows (JPEG, PNG, GIF, WebP, BMP by their sniffed format) under a name of
// that format (the asset server types files by their names).
bool is_directly_displayable(const fs::path& file);

// `trim` runs after the first written preview and every sixteenth after it.
Result<PreviewImage> resolve_preview(const std::string& photo, bool background, std::optional<std::uint32_t> target_px,
                                     const PreviewCache& cache, const std::function<void()>& trim);
Result<PreviewImage> resolve_preview(const std::string& photo, bool background, std::optional<std::uint32_t> target_px);

// Previews written by this process (tests).
std::uint64_t previews_generated();

}  // namespace qm::media
