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
// The script that fits a form to its pages (the context's `fit_js`): a one-page form is scaled
// to its printable height while its lines stay readable (7 pt), else it flows onto further
// pages with its table head repeated and its closing block (totals, signatures) kept with the
// last lines.
std::string_view document_fit_script();

}  // namespace tarvik::docs
