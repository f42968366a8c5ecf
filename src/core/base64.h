#pragma once
// Standard Base64 (A-Z a-z 0-9 + /) with "=" padding, decoded only in canonical form.
#include <expected>
#include <string>
#include <string_view>

namespace tarvik {

std::string base64_encode(std::string_view bytes);
// Refuses white space, foreign characters, missing or misplaced padding and non-zero bits
// after the last full byte; the error describes the fault.
std::expected<std::string, std::string> base64_decode(std::string_view text);

}  // namespace tarvik
