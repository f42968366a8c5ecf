#pragma once
// The document template language: {{path}} escaped, {{{path}}} raw, {{#if path}}…{{else}}…{{/if}}
// and {{#each path}}…{{/each}} over arrays (the element is the current item), HTML comments
// removed first. A key the context lacks prints nothing.
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json_fwd.h"

namespace tarvik::docs {

// The rendered text, or the plain refusal "<name>: ошибка шаблона: <message>" for a template that
// does not parse (then nothing is rendered).
Result<std::string> render_template(std::string_view tpl, const json::Json& context, std::string_view name);

// The value a path names: with a current item (an object) its member "rest" of "item.rest",
// then its member of the whole path, then the root's member of the whole path, then the path
// walked by "." from the root. Null when nothing is found.
const json::Json* lookup_path(const json::Json& root, const json::Json* item, std::string_view path);

// The template text with its HTML comments removed (an unclosed one runs to the end).
std::string strip_comments(std::string_view tpl);

// "&", "<", ">", '"' and "'" as entities.
void append_escaped(std::string& out, std::string_view text);

}  // namespace tarvik::docs
