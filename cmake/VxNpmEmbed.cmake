# Embedding files of npm packages into programs as byte arrays.
#
# vx_embed_npm_file(<target> SYMBOL <name> PACKAGE_DIR <dir> FILE <path>)
# makes the static library <target> holding
#   extern const unsigned char <name>[];      // the file's bytes and a 0
#   extern const std::size_t <name>Size;      // the file's length
# from <dir>/<path>, a file of a package that <dir>/package.json and
# <dir>/package-lock.json pin. When the file is missing (or older than the
# lock file) the build runs "npm ci" in <dir>; once it is there the build
# needs no network. node_modules stays out of version control.
set(VX_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/VxEmbedFile.cmake)

function(vx_embed_npm_file target)
  cmake_parse_arguments(ARG "" "SYMBOL;PACKAGE_DIR;FILE" "" ${ARGN})
  set(input ${ARG_PACKAGE_DIR}/${ARG_FILE})
  set(output ${CMAKE_BINARY_DIR}/embedded/${ARG_SYMBOL}.cpp)
  find_program(VX_NPM npm)
  if(VX_NPM)
    add_custom_command(OUTPUT ${input}
      COMMAND ${VX_NPM} ci --no-audit --no-fund --loglevel=error
      COMMAND ${CMAKE_COMMAND} -E touch ${input}
      WORKING_DIRECTORY ${ARG_PACKAGE_DIR}
      DEPENDS ${ARG_PACKAGE_DIR}/package.json ${ARG_PACKAGE_DIR}/package-lock.json
      COMMENT "Fetching the npm packages of ${ARG_PACKAGE_DIR}")
  elseif(NOT EXISTS ${input})
    message(FATAL_ERROR "${input} is missing and npm is not installed (tools/install-deps.sh installs it)")
  endif()
  add_custom_command(OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${input} -DOUTPUT=${output} -DSYMBOL=${ARG_SYMBOL} -P ${VX_EMBED_SCRIPT}
    DEPENDS ${input} ${VX_EMBED_SCRIPT}
    COMMENT "Embedding ${ARG_FILE} as ${ARG_SYMBOL}")
  add_library(${target} STATIC ${output})
endfunction()
