# Embedding files of npm packages into programs as byte arrays.
#
# vx_embed_npm_file(<target> SYMBOL <name> PACKAGE_DIR <dir> FILE <path>)
# makes the static library <target> holding
#   extern const unsigned char <name>[];      // the file's bytes and a 0
#   extern const std::size_t <name>Size;      // the file's length
# from <dir>/<path>, a file of a package that <dir>/package.json and
# <dir>/package-lock.json pin, fetched by vx_npm_fetch (VxNpmFetch.cmake).
include(${CMAKE_CURRENT_LIST_DIR}/VxNpmFetch.cmake)

set(VX_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/VxEmbedFile.cmake)

function(vx_embed_npm_file target)
  cmake_parse_arguments(ARG "" "SYMBOL;PACKAGE_DIR;FILE" "" ${ARGN})
  set(input ${ARG_PACKAGE_DIR}/${ARG_FILE})
  set(output ${CMAKE_BINARY_DIR}/embedded/${ARG_SYMBOL}.cpp)
  vx_npm_fetch(PACKAGE_DIR ${ARG_PACKAGE_DIR})
  add_custom_command(OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${input} -DOUTPUT=${output} -DSYMBOL=${ARG_SYMBOL} -P ${VX_EMBED_SCRIPT}
    DEPENDS ${VX_NPM_STAMP} ${VX_EMBED_SCRIPT}
    COMMENT "Embedding ${ARG_FILE} as ${ARG_SYMBOL}")
  add_library(${target} STATIC ${output})
endfunction()
