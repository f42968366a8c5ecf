#include "core/random.h"

#include <openssl/rand.h>

#include <array>
#include <cstdlib>
#include <vector>

#include "core/hex.h"

namespace tarvik {

void random_bytes(std::span<std::uint8_t> out) {
    if (out.empty()) return;
    // Without randomness no salt, key or identity is safe to hand out.
    if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) std::abort();
}

namespace {
std::array<std::uint8_t, 16> uuid_bytes() {
    std::array<std::uint8_t, 16> b{};
    random_bytes(b);
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
    return b;
}
}  // namespace

std::string uuid_v4_hex() {
    auto b = uuid_bytes();
    return hex_lower(b);
}

std::string uuid_v4() {
    std::string h = uuid_v4_hex();
    return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

std::string random_hex(std::size_t bytes) {
    std::vector<std::uint8_t> b(bytes);
    random_bytes(b);
    return hex_lower(b);
}

}  // namespace tarvik
