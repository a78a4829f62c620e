/*
 * Fills the caller's buffer from getrandom, asking again for the remainder until no byte is left.
 */
#include "platform/random_bytes.hpp"

#include <sys/random.h>

namespace qm::platform {

void fill_random(std::span<unsigned char> out) {
    std::size_t got = 0;
    while (got < out.size()) {
        const auto n = getrandom(out.data() + got, out.size() - got, 0);
        if (n > 0) got += static_cast<std::size_t>(n);
    }
}

}  // namespace qm::platform
