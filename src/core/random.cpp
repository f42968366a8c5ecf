/*
 * Draws bytes from OpenSSL and shapes them into UUIDs or plain hex. Every function here gets its
 * bytes through random_bytes, which ends the process on failure, so callers have no error to
 * handle.
 */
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
    // The high four bits become 4 and the low four stay random: 0xAB turns into 0x4B.
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
    // The top two bits become 10, so the hex digit here is 8, 9, a or b: 0xFF turns into 0xBF.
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
    // Cuts the 32 digits into groups of 8, 4, 4, 4 and 12.
    return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

std::vector<std::string> uuids_v4(std::size_t n) {
    // Sixteen bytes per UUID, drawn together; n of 0 gives an empty list.
    std::vector<std::uint8_t> bytes(n * 16);
    random_bytes(bytes);
    constexpr char kHex[] = "0123456789abcdef";
    std::vector<std::string> out(n);
    for (std::size_t i = 0; i < n; ++i) {
        std::uint8_t* b = bytes.data() + i * 16;
        b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
        b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
        std::string& u = out[i];
        u.reserve(36);
        for (int k = 0; k < 16; ++k) {
            // Hyphens go before bytes 4, 6, 8 and 10, which matches the grouping in uuid_v4.
            if (k == 4 || k == 6 || k == 8 || k == 10) u += '-';
            u += kHex[b[k] >> 4];
            u += kHex[b[k] & 0x0F];
        }
    }
    return out;
}

std::string random_hex(std::size_t bytes) {
    std::vector<std::uint8_t> b(bytes);
    random_bytes(b);
    return hex_lower(b);
}

}  // namespace tarvik
