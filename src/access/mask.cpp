/*
 * Reduces a phone to its decimal digits and builds the masked text from their count, and maps
 * grant sources and target kinds to labels and codes. Masking and the digit test share one
 * extraction, so they agree on what counts as a digit.
 */
#include "access/mask.h"

#include <cstdint>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace tarvik::access {

namespace {
// Every decimal digit as its ASCII form: a number typed in Arabic-Indic or full-width digits is
// as personal as one in ASCII, and hides the same way.
std::string digits_of(std::string_view phone) {
    std::string d;
    const auto* s = reinterpret_cast<const std::uint8_t*>(phone.data());
    const auto n = static_cast<std::int32_t>(phone.size());
    for (std::int32_t i = 0; i < n;) {
        UChar32 c;
        // U8_NEXT moves `i` past the character it decodes, hence the loop header has no increment.
        // Malformed bytes give a negative value and are skipped.
        U8_NEXT(s, i, n, c);
        if (c < 0) continue;
        const std::int32_t v = u_charType(c) == U_DECIMAL_DIGIT_NUMBER ? u_charDigitValue(c) : -1;
        if (v >= 0 && v <= 9) d.push_back(static_cast<char>('0' + v));
    }
    return d;
}
}  // namespace

std::string mask_phone(std::string_view phone) {
    const std::string d = digits_of(phone);
    const std::size_t n = d.size();
    if (n == 0) return "—";
    if (n <= 4) return std::string(n, '*');
    std::string tail = d.substr(n - 2);
    if (n == 10) return "(***) ***-" + tail;
    // Any other count above four lands here: the digits 12345 give "+1 (***) ***-**-45", so the
    // pattern does not tell how long the number was.
    return std::string("+") + d[0] + " (***) ***-**-" + tail;
}

bool phone_has_digit(std::string_view phone) { return !digits_of(phone).empty(); }

std::optional<std::string> contact_source_label(std::string_view source) {
    struct Label {
        std::string_view source, label;
    };
    static constexpr Label kLabels[] = {
        {"manual", "выдано вручную"}, {"request", "по запросу"}, {"session", "соработа"},
        {"group", "вся группа"},      {"role", "роль"},          {"shop", "точка"},
    };
    for (const auto& l : kLabels)
        if (l.source == source) return std::string(l.label);
    return std::nullopt;
}

// Both role kinds collapse into "role", and an unknown kind falls back to "manual".
std::string grant_source_for_target_kind(std::string_view kind) {
    if (kind == "role" || kind == "role_shop") return "role";
    if (kind == "shop") return "shop";
    if (kind == "group") return "group";
    return "manual";
}

}  // namespace tarvik::access
