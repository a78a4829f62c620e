// listing_rows: listing rows kept as read, the texts of all side by side in one buffer, so that a
// row read costs one copy of its bytes and a result is made (or viewed) only for what is shown.
// A row whose listing columns did not read keeps its path alone. Not thread-safe; views stay
// valid while the rows live and no row is added.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "db/photo_listing.hpp"

namespace qm::service {

struct ListingRows {
    static constexpr std::size_t kTexts = 7;  // path, then the listing texts in column order
    struct Row {
        std::size_t at = 0;  // its first text in `texts`
        std::array<std::size_t, kTexts> sizes{};
        std::int32_t width = 0, height = 0, rating = 0;
        bool read = false;  // false: its path alone read, the rest of the row did not
    };
    std::string texts;
    std::vector<Row> rows;
    std::string unread_error;  // why the first row whose listing columns did not read did not

    std::size_t size() const { return rows.size(); }
    std::string_view path(std::size_t i) const { return {texts.data() + rows[i].at, rows[i].sizes[0]}; }
    // Inline: a hit list views one row a hit, and the view is filled where it is used.
    db::ListingRowView view(std::size_t i) const {
        const Row& r = rows[i];
        std::array<std::string_view, kTexts> t;
        const char* at = texts.data() + r.at;
        for (std::size_t k = 0; k < kTexts; ++k) {
            t[k] = {at, r.sizes[k]};
            at += r.sizes[k];
        }
        return {t[0], t[1], t[2], t[3], t[4], t[5], t[6], r.width, r.height, r.rating};
    }
    // Room for `count` rows of about `bytes` of texts together, taken before the first row is read.
    void reserve(std::size_t count, std::size_t bytes) {
        rows.reserve(count);
        texts.reserve(bytes);
    }

    void add(const db::ListingRowView& v);
    void add_path_only(std::string_view path);
    // A row as read: kept whole, or (its listing columns did not read) its `path` alone, the first
    // such error kept as unread_error.
    void add(const Result<db::ListingRowView>& row, std::string_view path = {});
};

}  // namespace qm::service
