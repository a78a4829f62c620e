/*
 * Finds an embedded file by its exact path and unpacks its gzip data in a single zlib call.
 */
#include "app/server/embedded_assets.hpp"

#include <zlib.h>

namespace qm::app {

const EmbeddedFile* EmbeddedAssets::find(std::string_view path) const {
    for (const auto& f : files) {
        if (f.path == path) return &f;
    }
    return nullptr;
}

Result<std::string> inflate_file(const EmbeddedFile& file) {
    std::string out(file.size, '\0');
    z_stream zs{};
    // 16 + MAX_WBITS: expect a gzip header.
    if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return fail("inflate init failed");
    zs.next_in = const_cast<Bytef*>(file.gz);
    zs.avail_in = static_cast<uInt>(file.gz_size);
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    // The output buffer has exactly the recorded size, so a longer stream cannot reach
    // Z_STREAM_END, and a shorter one fails the count below.
    const int rc = inflate(&zs, Z_FINISH);
    const auto produced = zs.total_out;
    inflateEnd(&zs);
    if (rc != Z_STREAM_END || produced != file.size) return fail("embedded file {} is damaged", file.path);
    return out;
}

}  // namespace qm::app
