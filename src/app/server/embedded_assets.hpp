// embedded_assets: the web UI's files carried inside the executable, each stored
// gzip-compressed. The build generates the table; the server only reads it.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace qm::app {

struct EmbeddedFile {
    std::string_view path;  // URL path, e.g. "/index.html", "/assets/main.js"
    std::string_view mime;
    const unsigned char* gz;
    std::size_t gz_size;
    std::size_t size;  // uncompressed
};

struct EmbeddedAssets {
    std::span<const EmbeddedFile> files;
    const EmbeddedFile* find(std::string_view path) const;
};

// The uncompressed bytes of a file, for clients that do not accept gzip.
Result<std::string> inflate_file(const EmbeddedFile& file);

}  // namespace qm::app
