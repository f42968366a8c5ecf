#pragma once
// The system random source (OpenSSL's CSPRNG, seeded by the OS).
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace tarvik {

void random_bytes(std::span<std::uint8_t> out);
// A random UUID of version 4 in its usual form: 36 characters, lower-case hex with hyphens.
std::string uuid_v4();
// `n` of them, from one draw of the random source: for writes that stamp many new rows.
std::vector<std::string> uuids_v4(std::size_t n);
// The same UUID written as 32 lower-case hex digits without hyphens.
std::string uuid_v4_hex();
// `bytes` random bytes as lower-case hex (2 * bytes characters).
std::string random_hex(std::size_t bytes);

}  // namespace tarvik
