/*
 * Finds the EXIF item in two passes over the `meta` box: its children give the item's id and the
 * `iloc` box, then the `iloc` entries are walked until that id turns up with its byte range. Both
 * are collected before either is used, so their order in the file does not matter. child_boxes
 * cuts a range into boxes and BoxReader takes the numbers out of them. Nothing is copied: the
 * answer is a view that lives as long as the caller's bytes.
 */
#include "media/decode/heif_exif.hpp"

#include <cstring>
#include <string_view>
#include <vector>

namespace qm::media {

namespace {

// Big-endian fields of an ISO base media file, every read checked against the end.
struct BoxReader {
    std::span<const std::uint8_t> b;
    std::size_t at = 0;
    // Sticks at false after a failed read, and later reads give 0, so a caller can read several
    // fields and test once.
    bool ok = true;
    std::uint64_t uint(std::size_t bytes) {
        if (!ok || bytes > 8 || at + bytes > b.size()) {
            ok = false;
            return 0;
        }
        std::uint64_t v = 0;
        // The bytes 00 00 01 02 give 258; a width of 0 gives 0 and does not move `at`.
        for (std::size_t i = 0; i < bytes; ++i) v = v << 8 | b[at + i];
        at += bytes;
        return v;
    }
};

struct Box {
    std::string_view type;
    std::size_t body = 0;  // first byte after the header
    std::size_t end = 0;
};

// The boxes one after another within [from, to).
std::vector<Box> child_boxes(std::span<const std::uint8_t> b, std::size_t from, std::size_t to) {
    std::vector<Box> out;
    std::size_t at = from;
    while (at + 8 <= to) {
        BoxReader r{b, at};
        std::uint64_t size = r.uint(4);
        const std::string_view type(reinterpret_cast<const char*>(b.data() + at + 4), 4);
        r.at = at + 8;
        // Size 1 means that a 64-bit size follows the type, making the header 16 bytes; size 0
        // means the box runs to the end of the range.
        if (size == 1) size = r.uint(8);
        else if (size == 0) size = to - at;
        // A size smaller than its own header ends the walk: a 64-bit size of 0 would otherwise
        // keep `at` in place forever. Boxes found before it are kept.
        if (!r.ok || size < r.at - at || size > to - at) break;
        out.push_back({type, r.at, static_cast<std::size_t>(at + size)});
        at += static_cast<std::size_t>(size);
    }
    return out;
}

}  // namespace

std::optional<std::span<const std::uint8_t>> heif_exif_tiff(std::span<const std::uint8_t> b) {
    std::optional<Box> meta;
    for (const auto& box : child_boxes(b, 0, b.size()))
        if (box.type == "meta") meta = box;
    if (!meta) return std::nullopt;
    std::optional<std::uint64_t> exif_item;
    std::optional<Box> iloc;
    for (const auto& box : child_boxes(b, meta->body + 4, meta->end)) {
        if (box.type == "iloc") iloc = box;
        if (box.type != "iinf") continue;
        BoxReader r{b, box.body};
        const auto version = r.uint(1);
        r.uint(3);
        // The entry count is skipped, since the entries are boxes and are walked by their own
        // sizes.
        r.uint(version == 0 ? 2 : 4);
        if (!r.ok) return std::nullopt;
        for (const auto& infe : child_boxes(b, r.at, box.end)) {
            if (infe.type != "infe") continue;
            BoxReader e{b, infe.body};
            const auto v = e.uint(1);
            e.uint(3);
            // Entries before version 2 carry no item type to compare.
            if (v < 2) continue;
            const auto id = e.uint(v == 2 ? 2 : 4);
            e.uint(2);
            if (e.ok && e.at + 4 <= infe.end && std::memcmp(b.data() + e.at, "Exif", 4) == 0) exif_item = id;
        }
    }
    if (!exif_item || !iloc) return std::nullopt;
    // The reader stops at the end of `iloc`, yet its positions are still file positions.
    BoxReader r{b.first(iloc->end), iloc->body};
    const auto version = r.uint(1);
    r.uint(3);
    const auto sizes = r.uint(2);
    // One width in bytes per four bits: 0x4400 gives offsets and lengths of 4 and a base of 0.
    const std::size_t offset_size = sizes >> 12, length_size = (sizes >> 8) & 15, base_size = (sizes >> 4) & 15;
    const std::size_t index_size = version == 1 || version == 2 ? sizes & 15 : 0;
    const auto items = r.uint(version < 2 ? 2 : 4);
    for (std::uint64_t i = 0; i < items && r.ok; ++i) {
        const auto id = r.uint(version < 2 ? 2 : 4);
        const auto method = version == 1 || version == 2 ? r.uint(2) & 15 : 0;
        r.uint(2);
        const auto base = r.uint(base_size);
        const auto extents = r.uint(2);
        std::uint64_t offset = 0, length = 0;
        // Fields of no width read nothing: without this bound a box of such items, each
        // claiming 65,535 extents, would hold the indexer for minutes.
        const std::uint64_t extents_read = index_size + offset_size + length_size == 0 ? 0 : extents;
        // Entries vary in length, so the extents of other items are read too, just to reach the
        // next entry.
        for (std::uint64_t k = 0; k < extents_read && r.ok; ++k) {
            r.uint(index_size);
            const auto o = r.uint(offset_size);
            const auto l = r.uint(length_size);
            if (k == 0) offset = o, length = l;
        }
        if (!r.ok || id != *exif_item) continue;
        // Only bytes at file offsets, in one extent, the way cameras and libheif store them.
        if (method != 0 || extents != 1 || length < 4 || base > b.size() || offset > b.size() - base ||
            length > b.size() - base - offset)
            return std::nullopt;
        const auto item = b.subspan(static_cast<std::size_t>(base + offset), static_cast<std::size_t>(length));
        BoxReader h{item};
        const auto header = h.uint(4);
        // The length is known to be at least 4, so the subtraction cannot wrap. With 100 bytes and
        // a header value of 6, the view starts at byte 10 and holds 90.
        if (header > item.size() - 4) return std::nullopt;
        return item.subspan(4 + static_cast<std::size_t>(header));
    }
    return std::nullopt;
}

}  // namespace qm::media
