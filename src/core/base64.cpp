/*
 * Translates bytes to Base64 text and back, using one alphabet and a reverse table derived from
 * it. Decoding strips the padding, translates whole groups of four symbols in bulk, then lets a
 * serial loop read the symbols left over. If the bulk pass meets a symbol outside the alphabet,
 * its output is dropped and the serial loop starts again at the first symbol, so that the error
 * can give the offset.
 */
#include "core/base64.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include <fmt/format.h>

#include "core/parallel.h"

namespace tarvik {

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Reverse of kAlphabet, built at compile time: 'A' gives 0, '/' gives 63, and a byte outside the
// alphabet, '=' included, gives -1. The bulk decoder relies on that value being negative.
constexpr std::array<int, 256> kValues = [] {
    std::array<int, 256> v{};
    v.fill(-1);
    for (std::size_t i = 0; i < kAlphabet.size(); ++i)
        v[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int>(i);
    return v;
}();

}  // namespace

std::string base64_encode(std::string_view bytes) {
    std::string out;
    // Each started group of three bytes takes four symbols: 4 bytes give (4 + 2) / 3 * 4 = 8.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        std::uint32_t n = (static_cast<unsigned char>(bytes[i]) << 16) |
                          (static_cast<unsigned char>(bytes[i + 1]) << 8) | static_cast<unsigned char>(bytes[i + 2]);
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += kAlphabet[(n >> 6) & 63];
        out += kAlphabet[n & 63];
    }
    std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        // Eight bits fill two symbols, the second ending in four zero bits, as the decoder
        // demands: "M" becomes "TQ==".
        std::uint32_t n = static_cast<unsigned char>(bytes[i]) << 16;
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += "==";
    } else if (rest == 2) {
        std::uint32_t n =
            (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += kAlphabet[(n >> 6) & 63];
        out += '=';
    }
    return out;
}

Result<std::string> base64_decode(std::string_view text) {
    if (text.size() % 4 != 0) return fail(ErrorKind::Serialization, fmt::format("Invalid input length {}", text.size()));
    std::size_t padding = 0;
    // Only the last two characters can count as padding. In "A===" the second '=' stays among the
    // data and is refused as a symbol at offset 1.
    if (!text.empty() && text.back() == '=') padding = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
    const std::size_t data_end = text.size() - padding;
    // Whole groups of four symbols into three bytes each, straight into the buffer (a large
    // text a part per thread); a bad symbol anywhere sends the text through the
    // symbol-by-symbol reading below, which names it.
    const std::size_t groups = data_end / 4;
    std::string out;
    bool clean = true;
    // The two spare bytes are room for the tail, at most three symbols or two bytes, so the later
    // push_back needs no new allocation.
    out.resize_and_overwrite(groups * 3 + 2, [&](char* buffer, std::size_t) {
        const unsigned parts = parallel_width(groups, 1 << 18);
        // One char per part, not vector<bool>, whose packed bits could not be written by several
        // threads at once.
        std::vector<char> bad_part(parts, 0);
        run_parallel(parts, [&](unsigned i) {
            auto [from, to] = part_of(groups, parts, i);
            const auto* p = reinterpret_cast<const unsigned char*>(text.data()) + from * 4;
            char* w = buffer + from * 3;
            int bad = 0;
            for (std::size_t g = from; g < to; ++g, p += 4, w += 3) {
                const int a = kValues[p[0]], b = kValues[p[1]], c = kValues[p[2]], d = kValues[p[3]];
                // One -1 makes the whole OR negative and later values cannot undo it, so a single
                // test after the loop covers the part. Bytes written from a bad group are thrown
                // away with the rest.
                bad |= a | b | c | d;
                const auto n = static_cast<std::uint32_t>(a << 18 | b << 12 | c << 6 | d);
                w[0] = static_cast<char>(n >> 16);
                w[1] = static_cast<char>(n >> 8);
                w[2] = static_cast<char>(n);
            }
            bad_part[i] = bad < 0;
        });
        clean = std::ranges::none_of(bad_part, [](char b) { return b != 0; });
        return groups * 3;
    });
    if (!clean) out.clear();
    std::uint32_t acc = 0;
    int bits = 0;
    for (std::size_t i = clean ? groups * 4 : 0; i < data_end; ++i) {
        int v = kValues[static_cast<unsigned char>(text[i])];
        if (v < 0)
            return fail(ErrorKind::Serialization,
                        fmt::format("Invalid symbol {}, offset {}.", static_cast<unsigned char>(text[i]), i));
        // Old bits may fall off the top of the unsigned accumulator; only the lowest `bits` of it,
        // at most 12, are still needed.
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        // "TQ" brings 12 bits: 8 leave as 'M' and 4 zero bits remain for the check after the loop.
        // "TR" would leave 0001 there and is refused.
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xFF));
        }
    }
    // Canonical form: the bits after the last whole byte are zero.
    if (bits > 0 && (acc & ((1u << bits) - 1)) != 0)
        return fail(ErrorKind::Serialization, fmt::format("Invalid last symbol {}, offset {}.",
                                                          static_cast<unsigned char>(text[data_end - 1]), data_end - 1));
    return out;
}

}  // namespace tarvik
