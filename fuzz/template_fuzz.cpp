// Document templates: the first line is the context (JSON), the rest the template.
#include "core/json.h"
#include "docs/template.h"
#include "fuzz/fuzz.h"

TARVIK_FUZZ_TARGET(template) {
    using namespace tarvik;
    const std::string_view text = fuzz::text_of(data, size);
    const auto line_end = text.find('\n');
    json::Json context = json::parse_loose(text.substr(0, line_end));
    if (context.is_discarded()) context = json::Json::object();
    const std::string_view tpl = line_end == std::string_view::npos ? text : text.substr(line_end + 1);
    (void)docs::render_template(tpl, context, "fuzz");
    return 0;
}
