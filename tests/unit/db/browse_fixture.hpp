// The library-database fixture of the db tests, plus a photo insert by the browse columns.
#pragma once

#include <string>
#include <vector>

#include "unit/db/db_fixture.hpp"

class BrowseTest : public DbTest {
protected:
    // Only the columns given change from their defaults.
    void photo(const std::string& path, const std::string& datetime, const std::string& location = "",
               const std::string& district = "") {
        exec("INSERT INTO photos (image_id, path, datetime, location, location_district) VALUES ('id', '" + path +
             "', '" + datetime + "', '" + location + "', '" + district + "')");
    }
};

template <class Row, class F>
std::vector<std::string> texts_of(const std::vector<Row>& rows, F text) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(text(r));
    return out;
}
