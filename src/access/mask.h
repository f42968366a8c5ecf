#pragma once
// The pure rules of contact masking: how a hidden phone looks, and the labels of grant sources.
#include <optional>
#include <string>
#include <string_view>

namespace tarvik::access {

// The masked form of a phone, built from its decimal digits of any script: "—" without digits, one "*"
// per digit up to four, "(***) ***-NN" for ten digits, else "+D (***) ***-**-NN" (D the first
// digit, NN the last two).
std::string mask_phone(std::string_view phone);
bool phone_has_digit(std::string_view phone);

// The Russian label of a grant source ("manual" -> "выдано вручную" ...); none for other texts.
std::optional<std::string> contact_source_label(std::string_view source);
// The grant source that a bulk scope of that target kind writes.
std::string grant_source_for_target_kind(std::string_view kind);

}  // namespace tarvik::access
