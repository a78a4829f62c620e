/*
 * Each row's texts go into one shared buffer with only a start offset and sizes recorded, and
 * `view` finds a text by adding up the sizes before it.
 */
#include "service/search/listing_rows.hpp"

#include <algorithm>

namespace qm::service {

void ListingRows::add(const db::ListingRowView& v) {
    Row& r = rows.emplace_back(Row{texts.size(), {}, v.width, v.height, v.rating, true});
    // Keep this order the same as the one `view` reads back, since nothing but position tells the
    // texts apart.
    const std::string_view t[] = {v.path, v.datetime, v.camera, v.lens, v.gps, v.location, v.location_district};
    std::size_t bytes = 0;
    for (std::size_t k = 0; k < kTexts; ++k) bytes += r.sizes[k] = t[k].size();
    // One growth a row at most, its texts appended side by side (never zeroed first).
    if (texts.capacity() < r.at + bytes) texts.reserve(std::max(r.at + bytes, 2 * texts.capacity()));
    for (const std::string_view& text : t) texts.append(text);
}

void ListingRows::add_path_only(std::string_view path) {
    // The six sizes not given are zero, so `view` yields empty texts for them.
    rows.push_back(Row{texts.size(), {path.size()}, 0, 0, 0, false});
    texts.append(path);
}

void ListingRows::add(const Result<db::ListingRowView>& row, std::string_view path) {
    if (row) {
        add(*row);
        return;
    }
    if (unread_error.empty()) unread_error = row.error().message;
    add_path_only(path);
}

}  // namespace qm::service
