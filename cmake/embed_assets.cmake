# Embeds every file of the web interface into the program: an assembly file pulls in the bytes
# with .incbin, a C++ table names them by their path under frontend/ with a leading "/".
function(tarvik_embed_assets target source_dir)
  file(GLOB_RECURSE files CONFIGURE_DEPENDS RELATIVE ${source_dir} ${source_dir}/*)
  list(FILTER files EXCLUDE REGEX "(^|/)\\.")
  list(SORT files)
  set(asm "")
  set(decls "")
  set(rows "")
  set(deps "")
  set(i 0)
  foreach(f ${files})
    set(abs "${source_dir}/${f}")
    list(APPEND deps "${abs}")
    string(APPEND asm ".section .rodata.tarvik_assets,\"a\"\n.balign 16\n.global tarvik_asset_${i}\ntarvik_asset_${i}:\n.incbin \"${abs}\"\n.global tarvik_asset_${i}_end\ntarvik_asset_${i}_end:\n.byte 0\n")
    string(APPEND decls "extern \"C\" const char tarvik_asset_${i}[];\nextern \"C\" const char tarvik_asset_${i}_end[];\n")
    string(APPEND rows "    {\"/${f}\", tarvik_asset_${i}, tarvik_asset_${i}_end},\n")
    math(EXPR i "${i} + 1")
  endforeach()
  string(APPEND asm ".section .note.GNU-stack,\"\",@progbits\n")
  set(gen ${CMAKE_CURRENT_BINARY_DIR}/generated)
  file(MAKE_DIRECTORY ${gen})
  file(CONFIGURE OUTPUT ${gen}/assets_data.S CONTENT "${asm}")
  file(CONFIGURE OUTPUT ${gen}/assets_table.cpp CONTENT
"// Generated at build time from the web interface folder.
#include \"shell/assets_table.h\"

${decls}
namespace tarvik::shell {

const EmbeddedFile kEmbeddedFiles[] = {
${rows}};
const std::size_t kEmbeddedFileCount = ${i};

}  // namespace tarvik::shell
")
  set_source_files_properties(${gen}/assets_data.S PROPERTIES OBJECT_DEPENDS "${deps}")
  target_sources(${target} PRIVATE ${gen}/assets_data.S ${gen}/assets_table.cpp)
endfunction()
