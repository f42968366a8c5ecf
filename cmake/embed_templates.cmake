# Builds the table of built-in document templates from resources/templates/<family>/<type>.html
# with the shared style sheet resources/templates/common.css and the pages' fitting script
# resources/templates/fit.js, each text as a raw string literal.
function(tarvik_embed_templates target templates_dir)
  set(rows "")
  set(deps "")
  foreach(family retail services beauty korfa)
    file(GLOB files RELATIVE ${templates_dir}/${family} ${templates_dir}/${family}/*.html)
    list(SORT files)
    foreach(f ${files})
      string(REGEX REPLACE "\\.html$" "" name "${f}")
      file(READ ${templates_dir}/${family}/${f} text)
      list(APPEND deps ${templates_dir}/${family}/${f})
      string(APPEND rows "    {\"${family}\", \"${name}\", R\"tarvik_template(${text})tarvik_template\"},\n")
    endforeach()
  endforeach()
  file(READ ${templates_dir}/common.css css)
  list(APPEND deps ${templates_dir}/common.css)
  file(READ ${templates_dir}/fit.js fit)
  list(APPEND deps ${templates_dir}/fit.js)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${deps} ${templates_dir})
  set(gen ${CMAKE_CURRENT_BINARY_DIR}/generated)
  file(MAKE_DIRECTORY ${gen})
  file(WRITE ${gen}/document_templates.cpp.new
"// Generated at build time from the bundled templates folder.
#include \"docs/templates.h\"

namespace tarvik::docs {

namespace {
constexpr BuiltinTemplate kTemplates[] = {
${rows}};
constexpr std::string_view kCss = R\"tarvik_template(${css})tarvik_template\";
constexpr std::string_view kFit = R\"tarvik_template(${fit})tarvik_template\";
}  // namespace

std::span<const BuiltinTemplate> builtin_templates() { return kTemplates; }
std::string_view document_css() { return kCss; }
std::string_view document_fit_script() { return kFit; }

}  // namespace tarvik::docs
")
  configure_file(${gen}/document_templates.cpp.new ${gen}/document_templates.cpp COPYONLY)
  target_sources(${target} PRIVATE ${gen}/document_templates.cpp)
endfunction()
