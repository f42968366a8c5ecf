#pragma once
// The built-in document templates (embedded from resources/templates/<family>/<type>.html) and
// the shared style sheet every one of them inserts first.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace tarvik::docs {

struct BuiltinTemplate {
    std::string_view family;
    std::string_view name;
    std::string_view text;
};

std::span<const BuiltinTemplate> builtin_templates();
std::optional<std::string> builtin_template(std::string_view family, std::string_view name);
// The shared style sheet (the context's `common_css`).
std::string_view document_css();

}  // namespace tarvik::docs
