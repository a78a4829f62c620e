#pragma once
// The marker segments of a JPEG's header, from its start (FF D8) up to its first scan, walked as
// libjpeg reads them: fill bytes (FF FF) before a marker and stray bytes between segments are
// passed over, stand-alone markers carry no length. Every reader of a header segment (the EXIF
// block, the colour profile, the frame size) finds it here, so they agree on what a header is.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace qm::media {

struct JpegSegment {
    std::uint8_t marker = 0;
    std::size_t at = 0;                      // offset of the segment's FF
    std::span<const std::uint8_t> payload;  // after the two length bytes, cut at the end of the data
    bool cut = false;                        // its stated length runs past the data (the last segment)
};

class JpegHeaderWalk {
public:
    // Nothing is walked unless the bytes start with FF D8.
    explicit JpegHeaderWalk(std::span<const std::uint8_t> jpeg);
    // The next segment; nothing at the first scan, the end of the image, a length below two or
    // the end of the data.
    std::optional<JpegSegment> next();

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t at_;
};

// The first header segment `match` accepts.
template <class Match>
std::optional<JpegSegment> find_jpeg_segment(std::span<const std::uint8_t> jpeg, Match&& match) {
    JpegHeaderWalk walk(jpeg);
    while (auto segment = walk.next())
        if (match(*segment)) return segment;
    return std::nullopt;
}

}  // namespace qm::media
