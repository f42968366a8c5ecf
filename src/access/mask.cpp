#include "access/mask.h"

#include <algorithm>

namespace tarvik::access {

namespace {
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
}  // namespace

std::string mask_phone(std::string_view phone) {
    std::string d;
    for (char c : phone)
        if (is_ascii_digit(c)) d.push_back(c);
    const std::size_t n = d.size();
    if (n == 0) return "—";
    if (n <= 4) return std::string(n, '*');
    std::string tail = d.substr(n - 2);
    if (n == 10) return "(***) ***-" + tail;
    return std::string("+") + d[0] + " (***) ***-**-" + tail;
}

bool phone_has_digit(std::string_view phone) { return std::ranges::any_of(phone, is_ascii_digit); }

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

std::string grant_source_for_target_kind(std::string_view kind) {
    if (kind == "role" || kind == "role_shop") return "role";
    if (kind == "shop") return "shop";
    if (kind == "group") return "group";
    return "manual";
}

}  // namespace tarvik::access
