/*
 * Keeps 64 of the digest's 128 bits, without normalizing the path, so "/a" and "/a/" get different
 * keys.
 */
#include "core/photo_key.hpp"

#include "core/md5.hpp"

namespace qm::core {

std::string photo_key(std::string_view path) { return md5_hex(path).substr(0, 16); }

}  // namespace qm::core
