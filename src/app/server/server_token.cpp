// The token functions of loopback_server.hpp: the token made or taken from the environment, and
// its comparison in constant time.
#include <sys/random.h>

#include <cstdlib>

#include "app/server/loopback_server.hpp"

namespace qm::app {

std::string random_token_hex() {
    unsigned char bytes[32];
    std::size_t got = 0;
    while (got < sizeof bytes) {
        const auto n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n > 0) got += static_cast<std::size_t>(n);
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(64);
    for (unsigned char b : bytes) {
        out += kHex[b >> 4];
        out += kHex[b & 15];
    }
    return out;
}

std::string ipc_token_from_env_or_random() {
    const char* fixed = std::getenv("QUILLMERE_IPC_TOKEN");
    if (fixed != nullptr && *fixed != '\0') return fixed;
    return random_token_hex();
}

bool constant_time_equal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

}  // namespace qm::app
