# One library per folder of src/. Each puts on the include path a root that holds nothing but a
# link to its own folder, so "<folder>/<file>.h" is found only by targets that link the folder's
# library: an include that points up a layer does not build.
function(kw_add_layer AName)
  set(root ${CMAKE_BINARY_DIR}/layers/${AName})
  file(MAKE_DIRECTORY ${root})
  file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR} ${root}/${AName} SYMBOLIC)
  add_library(kw_${AName} STATIC ${ARGN})
  target_include_directories(kw_${AName} PUBLIC ${root})
  target_compile_definitions(kw_${AName} PUBLIC BOOST_ASIO_NO_DEPRECATED)
endfunction()
