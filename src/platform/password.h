#pragma once
// Stored password text: "sha256$" + salt (32 hex digits of a random UUID v4) + "$" +
// hex SHA-256 of salt + ":" + password. Stored databases rely on this exact form.
#include <string>
#include <string_view>

namespace tarvik::platform {

std::string sha256_hex(std::string_view data);
std::string hash_password(std::string_view password);
// False for any malformed stored text; never an error. Compares digests in constant time.
bool verify_password(std::string_view password, std::string_view stored);

}  // namespace tarvik::platform
