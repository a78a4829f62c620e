// scope_key: the cache key of a duplicate scan over a set of photos, "scope:{:016x}:{}" (a
// SipHash-1-3 with the all-zero key over each path's bytes followed by 0xFF, then the number of
// paths), so the same prepared path list always gives the same key, across runs too.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace qm::service {

std::uint64_t siphash13_zero_key(std::string_view bytes);
std::string hash_of(std::span<const std::string> paths);

}  // namespace qm::service
