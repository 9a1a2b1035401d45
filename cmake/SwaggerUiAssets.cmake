# Embeds the three Swagger UI files of the installed swagger-ui-dist package into the core
# library (an assembler file with .incbin), each beside its gzip form made here once, and
# writes their version and Subresource Integrity hashes (sha384, base64) into
# SwaggerUiAssets.h, so the binary serves the page on its own and never compresses it.

set(KW_SWAGGER_UI_DIR "${PROJECT_SOURCE_DIR}/.local/node/node_modules/swagger-ui-dist"
    CACHE PATH "Folder of the installed swagger-ui-dist package")
set(_kw_swagger_files swagger-ui.css swagger-ui-bundle.js swagger-ui-standalone-preset.js)
foreach(_f IN LISTS _kw_swagger_files)
  if(NOT EXISTS "${KW_SWAGGER_UI_DIR}/${_f}")
    message(FATAL_ERROR "Swagger UI file ${KW_SWAGGER_UI_DIR}/${_f} is missing: run scripts/setup")
  endif()
endforeach()

file(READ "${KW_SWAGGER_UI_DIR}/package.json" _kw_swagger_package)
string(JSON KW_SWAGGER_UI_VERSION GET "${_kw_swagger_package}" version)

# Hex digest to base64; a sha384 digest is 48 bytes, so no padding is ever needed.
function(_kw_hex_to_base64 hex out)
  set(_alphabet "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/")
  string(LENGTH "${hex}" _len)
  set(_result "")
  set(_i 0)
  while(_i LESS _len)
    string(SUBSTRING "${hex}" ${_i} 6 _group)
    math(EXPR _n "0x${_group}")
    foreach(_shift 18 12 6 0)
      math(EXPR _idx "(${_n} >> ${_shift}) & 63")
      string(SUBSTRING "${_alphabet}" ${_idx} 1 _c)
      string(APPEND _result "${_c}")
    endforeach()
    math(EXPR _i "${_i} + 6")
  endwhile()
  set(${out} "${_result}" PARENT_SCOPE)
endfunction()

set(_kw_asm "    .section .rodata\n")
set(_kw_header "// Generated from ${KW_SWAGGER_UI_DIR}; do not edit.\n#pragma once\n#include <cstddef>\n\n")
string(APPEND _kw_header "inline constexpr const char* kSwaggerUiVersion = \"${KW_SWAGGER_UI_VERSION}\";\n")
# Symbols NAME_begin and NAME_end around the bytes of a file, and their declarations.
function(_kw_embed name path)
  string(APPEND _kw_asm
    "    .global ${name}_begin\n    .global ${name}_end\n    .balign 16\n"
    "${name}_begin:\n    .incbin \"${path}\"\n${name}_end:\n    .byte 0\n")
  string(APPEND _kw_header "extern \"C\" const char ${name}_begin[];\nextern \"C\" const char ${name}_end[];\n")
  set(_kw_asm "${_kw_asm}" PARENT_SCOPE)
  set(_kw_header "${_kw_header}" PARENT_SCOPE)
endfunction()

set(_kw_gzip_dir "${CMAKE_BINARY_DIR}/generated/swagger-ui")
file(MAKE_DIRECTORY "${_kw_gzip_dir}")
set(KW_SWAGGER_UI_EMBEDDED "")
set(_kw_symbol_index 0)
foreach(_f IN LISTS _kw_swagger_files)
  set(_sym "kw_swagger_ui_asset_${_kw_symbol_index}")
  set(_source "${KW_SWAGGER_UI_DIR}/${_f}")
  set(_gzip "${_kw_gzip_dir}/${_f}.gz")
  file(SHA384 "${_source}" _hex)
  # Made again only for other content (npm gives every file the same old time), so a configure
  # alone rebuilds nothing.
  set(_stamp "")
  if(EXISTS "${_gzip}.sha384")
    file(READ "${_gzip}.sha384" _stamp)
  endif()
  if(NOT EXISTS "${_gzip}" OR NOT _stamp STREQUAL _hex)
    file(ARCHIVE_CREATE OUTPUT "${_gzip}" PATHS "${_source}" FORMAT raw COMPRESSION GZip COMPRESSION_LEVEL 9)
    file(WRITE "${_gzip}.sha384" "${_hex}")
  endif()
  _kw_hex_to_base64("${_hex}" _b64)
  _kw_embed("${_sym}" "${_source}")
  _kw_embed("${_sym}_gzip" "${_gzip}")
  string(APPEND _kw_header "inline constexpr const char* kSwaggerUiIntegrity${_kw_symbol_index} = \"sha384-${_b64}\";\n")
  list(APPEND KW_SWAGGER_UI_EMBEDDED "${_source}" "${_gzip}")
  math(EXPR _kw_symbol_index "${_kw_symbol_index} + 1")
endforeach()
string(APPEND _kw_asm "    .section .note.GNU-stack,\"\",@progbits\n")

file(CONFIGURE OUTPUT "${CMAKE_BINARY_DIR}/generated/SwaggerUiAssets.S" CONTENT "${_kw_asm}")
file(CONFIGURE OUTPUT "${CMAKE_BINARY_DIR}/generated/SwaggerUiAssets.h" CONTENT "${_kw_header}")
# Re-embed when the package is installed anew.
list(TRANSFORM _kw_swagger_files PREPEND "${KW_SWAGGER_UI_DIR}/" OUTPUT_VARIABLE _kw_swagger_paths)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${KW_SWAGGER_UI_DIR}/package.json" ${_kw_swagger_paths})
set(KW_SWAGGER_UI_ASM "${CMAKE_BINARY_DIR}/generated/SwaggerUiAssets.S")
