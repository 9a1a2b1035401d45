# Embeds the three Swagger UI files of the installed swagger-ui-dist package into the core
# library (an assembler file with .incbin), and writes their version and Subresource Integrity
# hashes (sha384, base64) into SwaggerUiAssets.h, so the binary serves the page on its own.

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
set(_kw_symbol_index 0)
foreach(_f IN LISTS _kw_swagger_files)
  set(_sym "kw_swagger_ui_asset_${_kw_symbol_index}")
  file(SHA384 "${KW_SWAGGER_UI_DIR}/${_f}" _hex)
  _kw_hex_to_base64("${_hex}" _b64)
  string(APPEND _kw_asm
    "    .global ${_sym}_begin\n    .global ${_sym}_end\n    .balign 16\n"
    "${_sym}_begin:\n    .incbin \"${KW_SWAGGER_UI_DIR}/${_f}\"\n${_sym}_end:\n    .byte 0\n")
  string(APPEND _kw_header
    "extern \"C\" const char ${_sym}_begin[];\nextern \"C\" const char ${_sym}_end[];\n"
    "inline constexpr const char* kSwaggerUiIntegrity${_kw_symbol_index} = \"sha384-${_b64}\";\n")
  math(EXPR _kw_symbol_index "${_kw_symbol_index} + 1")
endforeach()
string(APPEND _kw_asm "    .section .note.GNU-stack,\"\",@progbits\n")

file(CONFIGURE OUTPUT "${CMAKE_BINARY_DIR}/generated/SwaggerUiAssets.S" CONTENT "${_kw_asm}")
file(CONFIGURE OUTPUT "${CMAKE_BINARY_DIR}/generated/SwaggerUiAssets.h" CONTENT "${_kw_header}")
# Re-embed when the package is installed anew.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  "${KW_SWAGGER_UI_DIR}/package.json"
  "${KW_SWAGGER_UI_DIR}/swagger-ui.css"
  "${KW_SWAGGER_UI_DIR}/swagger-ui-bundle.js"
  "${KW_SWAGGER_UI_DIR}/swagger-ui-standalone-preset.js")
set(KW_SWAGGER_UI_ASM "${CMAKE_BINARY_DIR}/generated/SwaggerUiAssets.S")
