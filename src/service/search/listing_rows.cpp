#include "service/search/listing_rows.hpp"

#include <algorithm>

namespace qm::service {

db::ListingRowView ListingRows::view(std::size_t i) const {
    const Row& r = rows[i];
    std::array<std::string_view, kTexts> t;
    const char* at = texts.data() + r.at;
    for (std::size_t k = 0; k < kTexts; ++k) {
        t[k] = {at, r.sizes[k]};
        at += r.sizes[k];
    }
    return {t[0], t[1], t[2], t[3], t[4], t[5], t[6], r.width, r.height, r.rating};
}

void ListingRows::add(const db::ListingRowView& v) {
    Row& r = rows.emplace_back(Row{texts.size(), {}, v.width, v.height, v.rating, true});
    const std::string_view t[] = {v.path, v.datetime, v.camera, v.lens, v.gps, v.location, v.location_district};
    std::size_t bytes = 0;
    for (std::size_t k = 0; k < kTexts; ++k) bytes += r.sizes[k] = t[k].size();
    // One growth a row, its texts copied side by side.
    texts.resize(r.at + bytes);
    char* p = texts.data() + r.at;
    for (const std::string_view& text : t) p = std::copy(text.begin(), text.end(), p);
}

void ListingRows::add_path_only(std::string_view path) {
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
