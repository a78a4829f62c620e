/*
 * Steps a cursor through a JPEG's header, one segment for each next() call. The constructor sets
 * it after FF D8, or at the end of the data when that start is absent, so the first call already
 * gives nothing.
 */
#include "media/decode/jpeg_segments.hpp"

#include <algorithm>

namespace qm::media {

JpegHeaderWalk::JpegHeaderWalk(std::span<const std::uint8_t> jpeg)
    : bytes_(jpeg), at_(jpeg.size() >= 2 && jpeg[0] == 0xFF && jpeg[1] == 0xD8 ? 2 : jpeg.size()) {}

std::optional<JpegSegment> JpegHeaderWalk::next() {
    const auto& b = bytes_;
    for (;;) {
        while (at_ < b.size() && b[at_] != 0xFF) ++at_;
        while (at_ + 1 < b.size() && b[at_ + 1] == 0xFF) ++at_;
        if (at_ + 1 >= b.size()) return std::nullopt;
        const std::uint8_t marker = b[at_ + 1];
        // FF 00 is a stuffed byte, never a marker: only stray data holds it here.
        if (marker == 0x00) {
            at_ += 2;
            continue;
        }
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) {
            at_ += 2;
            continue;
        }
        if (marker == 0xDA || marker == 0xD9 || at_ + 4 > b.size()) return std::nullopt;
        const std::size_t length = (static_cast<std::size_t>(b[at_ + 2]) << 8) | b[at_ + 3];
        if (length < 2) return std::nullopt;
        const std::size_t start = at_ + 4;
        // The stated length counts its own two bytes: with the FF at 2 and a length of 16, the
        // payload is bytes 6 to 19 and the walk resumes at 20.
        const std::size_t end = std::min(b.size(), at_ + 2 + length);
        JpegSegment segment{marker, at_, b.subspan(start, end - start), at_ + 2 + length > b.size()};
        at_ += 2 + length;
        if (at_ > b.size()) at_ = b.size();
        return segment;
    }
}

}  // namespace qm::media
