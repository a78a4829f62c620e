// jpeg_encoder: RGB pixels to a baseline JPEG (thumbnails, previews), through libjpeg on the
// calling thread. The output follows libvips' JPEG save, which the thumbnail cache holds: no
// metadata, no JFIF segment, 4:2:0 chroma below quality 90 and full chroma from 90 up.
// A JPEG holds no alpha: an image that carries an alpha plane is laid on the checkerboard at its
// own size and the file gets the checkerboard's comment (media/decode/checkerboard); an image
// without one is encoded exactly as it is.
// libvips' own savers hand the work to its worker-thread set, which can hand a task to a
// worker that is just leaving after 15 s idle; the encode then never finishes.
#pragma once

#include <string>

#include "media/decode/image_decoder.hpp"
#include "platform/error.hpp"

namespace qm::media {

// Quality 1..100 (clamped). Errors: an empty or mis-sized buffer or alpha plane, a side over
// 65,500 px.
Result<std::string> encode_jpeg(const DecodedRgb& image, int quality);

}  // namespace qm::media
