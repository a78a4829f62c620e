// random_bytes: bytes from the kernel's random generator (getrandom), for ids and tokens.
#pragma once

#include <cstddef>
#include <span>

namespace qm::platform {

// Blocks only until the kernel's pool is first initialised; retries short reads and EINTR.
void fill_random(std::span<unsigned char> out);

}  // namespace qm::platform
