#pragma once
// Standard Base64 (A-Z a-z 0-9 + /) with "=" padding, decoded only in canonical form.
#include <string>
#include <string_view>

#include "core/error.h"

namespace tarvik {

std::string base64_encode(std::string_view bytes);
// Refuses white space, foreign characters, missing or misplaced padding and non-zero bits
// after the last full byte; the error describes the fault.
Result<std::string> base64_decode(std::string_view text);

}  // namespace tarvik
