# Fetching the npm packages that a folder's package.json and
# package-lock.json pin, for build steps that take files from them.
#
# vx_npm_fetch(PACKAGE_DIR <dir> STAMP <file> [WHAT <text>]) adds the build
# rule that makes <file> (a file under <dir>/node_modules) by running
# "npm ci" in <dir> when <file> is missing or older than the lock file; once
# it is there the build needs no network. Package scripts never run at build
# time (--ignore-scripts): only the packages' files are used. Without npm,
# <file> must already be there, or configuring fails. node_modules stays
# out of version control.
include_guard(GLOBAL)

function(vx_npm_fetch)
  cmake_parse_arguments(ARG "" "PACKAGE_DIR;STAMP;WHAT" "" ${ARGN})
  if(NOT ARG_WHAT)
    set(ARG_WHAT ${ARG_PACKAGE_DIR})
  endif()
  find_program(VX_NPM npm)
  if(VX_NPM)
    add_custom_command(OUTPUT ${ARG_STAMP}
      COMMAND ${VX_NPM} ci --ignore-scripts --no-audit --no-fund --loglevel=error
      COMMAND ${CMAKE_COMMAND} -E touch ${ARG_STAMP}
      WORKING_DIRECTORY ${ARG_PACKAGE_DIR}
      DEPENDS ${ARG_PACKAGE_DIR}/package.json ${ARG_PACKAGE_DIR}/package-lock.json
      COMMENT "Fetching the npm packages of ${ARG_WHAT}")
  elseif(NOT EXISTS ${ARG_STAMP})
    message(FATAL_ERROR "${ARG_STAMP} is missing and npm is not installed (tools/install-deps.sh installs it)")
  endif()
endfunction()
