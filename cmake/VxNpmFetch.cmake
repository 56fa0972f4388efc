# Fetching the npm packages that a folder's package.json and
# package-lock.json pin, for build steps that take files from them.
#
# vx_npm_fetch(PACKAGE_DIR <dir> [WHAT <text>]) sets VX_NPM_STAMP in the
# caller's scope to <dir>/node_modules/.package-lock.json, which npm writes
# at every install; build steps that take files from node_modules depend on
# it. When the stamp is missing or older than the lock file, it adds the rule
# that runs "npm ci" in <dir> and shows each package fetched. When the stamp
# is newer (./run.sh or an earlier build fetched them), it adds no rule, so a
# new build directory fetches nothing: ninja would otherwise run a rule whose
# output it has no log entry for, and the packages' files keep npm's fixed
# 1985 times. The lock file and the stamp are configure dependencies: a
# changed lock file or a removed node_modules re-runs CMake, which then adds
# the rule. Package scripts never run at build time (--ignore-scripts): only
# the packages' files are used. Without npm the packages must already be
# there, or configuring fails. node_modules stays out of version control.
include_guard(GLOBAL)

function(vx_npm_fetch)
  cmake_parse_arguments(ARG "" "PACKAGE_DIR;WHAT" "" ${ARGN})
  if(NOT ARG_WHAT)
    set(ARG_WHAT ${ARG_PACKAGE_DIR})
  endif()
  set(lock ${ARG_PACKAGE_DIR}/package-lock.json)
  set(stamp ${ARG_PACKAGE_DIR}/node_modules/.package-lock.json)
  set(VX_NPM_STAMP ${stamp} PARENT_SCOPE)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${lock})
  if(EXISTS ${stamp} AND ${stamp} IS_NEWER_THAN ${lock})
    # IS_NEWER_THAN is also true for equal times; npm wrote the stamp after
    # reading the lock file, so equal means fetched from this lock.
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${stamp})
    return()
  endif()
  find_program(VX_NPM npm)
  if(NOT VX_NPM)
    message(FATAL_ERROR "The npm packages of ${ARG_WHAT} are missing or older than ${lock}, and npm is not "
                        "installed (tools/install-deps.sh installs it)")
  endif()
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${VX_NPM} ci --ignore-scripts --no-audit --no-fund --no-progress --loglevel=http
    COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
    WORKING_DIRECTORY ${ARG_PACKAGE_DIR}
    DEPENDS ${ARG_PACKAGE_DIR}/package.json ${lock}
    USES_TERMINAL
    COMMENT "Fetching the npm packages of ${ARG_WHAT} (needs the npm registry)")
endfunction()
