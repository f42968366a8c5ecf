#include "platform/password.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <array>
#include <vector>

#include "core/hex.h"
#include "core/random.h"

namespace tarvik::platform {

std::string sha256_hex(std::string_view data) {
    std::array<std::uint8_t, SHA256_DIGEST_LENGTH> d{};
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d.data());
    return hex_lower(d);
}

std::string hash_password(std::string_view password) {
    std::string salt = uuid_v4_hex();
    std::string material = salt + ":" + std::string(password);
    return "sha256$" + salt + "$" + sha256_hex(material);
}

bool verify_password(std::string_view password, std::string_view stored) {
    std::vector<std::string_view> pieces;
    size_t start = 0;
    while (true) {
        size_t pos = stored.find('$', start);
        pieces.push_back(stored.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
        if (pos == std::string_view::npos) break;
        start = pos + 1;
    }
    if (pieces.size() != 3 || pieces[0] != "sha256") return false;
    std::string material = std::string(pieces[1]) + ":" + std::string(password);
    std::string digest = sha256_hex(material);
    if (pieces[2].size() != digest.size()) return false;
    return CRYPTO_memcmp(pieces[2].data(), digest.data(), digest.size()) == 0;
}

}  // namespace tarvik::platform
