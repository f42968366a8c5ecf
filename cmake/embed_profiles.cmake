# Builds the table of built-in profile presets from resources/profiles/<cluster>/<subtype>.json:
# clusters in their fixed order, subtypes by name, each file's text as a raw string literal.
function(tarvik_embed_profiles target profiles_dir)
  set(rows "")
  set(deps "")
  foreach(cluster retail beauty services furniture_franchise)
    file(GLOB files RELATIVE ${profiles_dir}/${cluster} ${profiles_dir}/${cluster}/*.json)
    list(SORT files)
    foreach(f ${files})
      string(REGEX REPLACE "\\.json$" "" subtype "${f}")
      file(READ ${profiles_dir}/${cluster}/${f} text)
      list(APPEND deps ${profiles_dir}/${cluster}/${f})
      string(APPEND rows "    {\"${cluster}/${subtype}\", R\"tarvik_profile(${text})tarvik_profile\"},\n")
    endforeach()
  endforeach()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${deps} ${profiles_dir})
  set(gen ${CMAKE_CURRENT_BINARY_DIR}/generated)
  file(MAKE_DIRECTORY ${gen})
  file(WRITE ${gen}/profile_presets.cpp.new
"// Generated at build time from the bundled profiles folder.
#include \"profiles/format.h\"

namespace tarvik::profiles {

namespace {
constexpr Preset kPresets[] = {
${rows}};
}  // namespace

std::span<const Preset> builtin_profile_presets() { return kPresets; }

}  // namespace tarvik::profiles
")
  configure_file(${gen}/profile_presets.cpp.new ${gen}/profile_presets.cpp COPYONLY)
  target_sources(${target} PRIVATE ${gen}/profile_presets.cpp)
endfunction()
