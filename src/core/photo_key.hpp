// photo_key: the 16-character key a photo row is known by (photos.image_id), made from the
// path text exactly as given. Every place that makes or compares the key calls this one
// function, so a stored key always matches a freshly made one.
#pragma once

#include <string>
#include <string_view>

namespace qm::core {

// The first 16 lower-case hex digits of the MD5 of `path`.
std::string photo_key(std::string_view path);

}  // namespace qm::core
