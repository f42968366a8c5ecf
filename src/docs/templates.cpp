/*
 * Returns a copy of the first built-in template matching both family and name, or nullopt.
 */
#include "docs/templates.h"

namespace tarvik::docs {

std::optional<std::string> builtin_template(std::string_view family, std::string_view name) {
    for (const auto& t : builtin_templates())
        if (t.family == family && t.name == name) return std::string(t.text);
    return std::nullopt;
}

}  // namespace tarvik::docs
