/*
 * Turns passwords into storable text and checks them against it, with scrypt for new text and
 * salted SHA-256 for the older form. hash_password reads the shared cost g_cost, derives a key
 * over a fresh salt and writes cost, salt and key into one string. verify_password takes that
 * string apart again through read_scrypt and derives with the cost found in the text, not the
 * current one. The parsers accept one exact spelling and refuse the rest, and within_bounds stands
 * before a derivation from stored text as well as before a change of g_cost.
 */
#include "platform/password.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <array>
#include <atomic>
#include <charconv>
#include <new>
#include <optional>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "core/hex.h"
#include "core/random.h"

namespace tarvik::platform {

namespace {

constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kKeyBytes = 32;
// A stored text cannot make a check take more memory than this (a row may come from a file
// somebody else wrote).
constexpr std::uint64_t kMaxScryptMemory = 256ull << 20;

// Packed into one word so a test's setter and the hashing threads need no lock.
constexpr std::uint32_t pack(ScryptCost c) { return (c.log2_n << 16) | (c.r << 8) | c.p; }
// The default cost 13, 8, 4 packs to 0x0D0804. r and p have eight bits each, which suffices
// because within_bounds holds them to 32 and 16 before set_password_cost stores anything.
std::atomic<std::uint32_t> g_cost{pack(ScryptCost{})};

// Empty pieces are kept, so the callers' checks on the count are exact: "a$$b" gives three pieces,
// and an empty text gives one. The pieces are views into `stored` and must not outlive it.
std::vector<std::string_view> split_dollars(std::string_view stored) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (true) {
        std::size_t pos = stored.find('$', start);
        pieces.push_back(stored.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
        if (pos == std::string_view::npos) break;
        start = pos + 1;
    }
    return pieces;
}

std::optional<unsigned> read_uint(std::string_view text) {
    unsigned v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // The number must fill the whole text and have no leading zero: "8" passes, while "08", "8x"
    // and an empty text do not. A value too large for unsigned is refused through ec.
    if (ec != std::errc() || end != text.data() + text.size() || text.empty() || (text.size() > 1 && text[0] == '0'))
        return std::nullopt;
    return v;
}

// "ln=13,r=8,p=4", exactly so.
std::optional<ScryptCost> read_cost(std::string_view text) {
    ScryptCost cost;
    unsigned* slots[] = {&cost.log2_n, &cost.r, &cost.p};
    constexpr std::string_view names[] = {"ln=", "r=", "p="};
    for (int i = 0; i < 3; ++i) {
        if (!text.starts_with(names[i])) return std::nullopt;
        text.remove_prefix(names[i].size());
        // The last field takes all that is left, so "p=4,x=1" hands "4,x=1" to read_uint and is
        // refused there.
        std::size_t comma = i < 2 ? text.find(',') : text.size();
        if (comma == std::string_view::npos) return std::nullopt;
        auto v = read_uint(text.substr(0, comma));
        if (!v) return std::nullopt;
        *slots[i] = *v;
        text.remove_prefix(i < 2 ? comma + 1 : comma);
    }
    return cost;
}

bool within_bounds(const ScryptCost& c) {
    // These limits come first because they keep the shift and the product below from overflowing.
    if (c.log2_n < 1 || c.log2_n > 22 || c.r < 1 || c.r > 32 || c.p < 1 || c.p > 16) return false;
    // With the default cost this is 128 * 8 * (8192 + 4 + 2) = 8394752 bytes, about 8 MiB. With r
    // = 8, log2_n = 17 still passes, but 18 needs 256 MiB for the table alone and the p + 2 extra
    // blocks push it over.
    return 128ull * c.r * ((1ull << c.log2_n) + c.p + 2) <= kMaxScryptMemory;
}

// Strict on purpose: an odd length or an upper-case digit gives none. Empty text yields an empty
// vector, which read_scrypt refuses for both salt and key.
std::optional<std::vector<std::uint8_t>> read_hex(std::string_view text) {
    if (text.size() % 2) return std::nullopt;
    auto digit = [](char ch) -> int {
        if (ch >= '0' && ch <= '9') return ch - '0';
        if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
        return -1;
    };
    std::vector<std::uint8_t> out(text.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        int hi = digit(text[2 * i]), lo = digit(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return out;
}

bool scrypt_key(std::string_view password, std::span<const std::uint8_t> salt, const ScryptCost& c,
                std::span<std::uint8_t> key) {
    // OpenSSL refuses a derivation above the memory limit it is given, and its default limit is 32
    // MiB. The limit is therefore worked out from the cost, with 1 MiB to spare.
    const std::uint64_t memory = 128ull * c.r * ((1ull << c.log2_n) + c.p + 2);
    return EVP_PBE_scrypt(password.data(), password.size(), salt.data(), salt.size(), 1ull << c.log2_n, c.r, c.p,
                          memory + (1u << 20), key.data(), key.size()) == 1;
}

struct ScryptText {
    ScryptCost cost;
    std::vector<std::uint8_t> salt;
    std::vector<std::uint8_t> key;
};

std::optional<ScryptText> read_scrypt(std::string_view stored) {
    auto pieces = split_dollars(stored);
    if (pieces.size() != 4 || pieces[0] != "scrypt") return std::nullopt;
    auto cost = read_cost(pieces[1]);
    auto salt = read_hex(pieces[2]);
    auto key = read_hex(pieces[3]);
    // The bounds are tested here so that no caller can derive with an unchecked cost. The exact
    // key length matters too, as verify_password compares kKeyBytes bytes of it.
    if (!cost || !within_bounds(*cost) || !salt || salt->empty() || !key || key->size() != kKeyBytes)
        return std::nullopt;
    return ScryptText{*cost, std::move(*salt), std::move(*key)};
}

// Expects exactly three pieces, which verify_password has checked. The lengths are compared first
// because CRYPTO_memcmp reads digest.size() bytes from both sides.
bool verify_sha256(std::string_view password, const std::vector<std::string_view>& pieces) {
    std::string material = std::string(pieces[1]) + ":" + std::string(password);
    std::string digest = sha256_hex(material);
    if (pieces[2].size() != digest.size()) return false;
    return CRYPTO_memcmp(pieces[2].data(), digest.data(), digest.size()) == 0;
}

}  // namespace

std::string sha256_hex(std::string_view data) {
    std::array<std::uint8_t, SHA256_DIGEST_LENGTH> d{};
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d.data());
    return hex_lower(d);
}

ScryptCost password_cost() {
    // Relaxed order is enough: the one word holds the whole cost, so a reader sees either the old
    // or the new one, never a mixture.
    std::uint32_t packed = g_cost.load(std::memory_order_relaxed);
    return ScryptCost{packed >> 16, (packed >> 8) & 0xFF, packed & 0xFF};
}

void set_password_cost(ScryptCost cost) {
    // A cost out of bounds is ignored without a sign to the caller, and the former one stays in
    // force.
    if (!within_bounds(cost)) return;
    g_cost.store(pack(cost), std::memory_order_relaxed);
}

std::string hash_password(std::string_view password) {
    // Read once, so that the cost written into the text is the one the key was derived with, even
    // if the setter runs meanwhile.
    const ScryptCost cost = password_cost();
    std::array<std::uint8_t, kSaltBytes> salt{};
    random_bytes(salt);
    std::array<std::uint8_t, kKeyBytes> key{};
    // Fails only when the allocation of its memory does; a fault no caller could mend.
    if (!scrypt_key(password, salt, cost, key)) throw std::bad_alloc();
    std::string text = fmt::format("scrypt$ln={},r={},p={}${}${}", cost.log2_n, cost.r, cost.p, hex_lower(salt),
                                   hex_lower(key));
    OPENSSL_cleanse(key.data(), key.size());
    return text;
}

bool verify_password(std::string_view password, std::string_view stored) {
    // The prefix alone chooses the form: a damaged scrypt text fails here and is not tried as the
    // older one.
    if (stored.starts_with("scrypt$")) {
        auto parsed = read_scrypt(stored);
        if (!parsed) return false;
        std::array<std::uint8_t, kKeyBytes> key{};
        bool same = scrypt_key(password, parsed->salt, parsed->cost, key) &&
                    CRYPTO_memcmp(key.data(), parsed->key.data(), key.size()) == 0;
        OPENSSL_cleanse(key.data(), key.size());
        return same;
    }
    auto pieces = split_dollars(stored);
    if (pieces.size() != 3 || pieces[0] != "sha256") return false;
    return verify_sha256(password, pieces);
}

bool password_needs_rehash(std::string_view stored) {
    auto parsed = read_scrypt(stored);
    return !parsed || parsed->cost != password_cost();
}

}  // namespace tarvik::platform
