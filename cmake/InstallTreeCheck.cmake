# Installs the build into a fresh prefix twice and checks the tree:
# conf/vigilox.conf holds the factory configuration (mode 0640) after the
# first install, and a second install keeps the administrator's changed file.
# Arguments: -DBUILD_DIR=<build> -DSOURCE_DIR=<source> -DPREFIX=<empty dir>
file(REMOVE_RECURSE "${PREFIX}")

function(vx_install)
  execute_process(COMMAND ${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${PREFIX}"
                  RESULT_VARIABLE rc OUTPUT_QUIET)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "cmake --install failed: ${rc}")
  endif()
endfunction()

vx_install()
file(READ "${PREFIX}/conf/vigilox.conf" installed HEX)
file(READ "${SOURCE_DIR}/config/vigilox.conf" factory HEX)
if(NOT installed STREQUAL factory)
  message(FATAL_ERROR "conf/vigilox.conf differs from the factory configuration")
endif()
# The configuration can hold passwords: not readable by others.
execute_process(COMMAND stat -c %a "${PREFIX}/conf/vigilox.conf" OUTPUT_VARIABLE mode OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT mode STREQUAL "640")
  message(FATAL_ERROR "conf/vigilox.conf has mode ${mode}, expected 640")
endif()
if(EXISTS "${BUILD_DIR}/vigilox_l64" AND NOT EXISTS "${PREFIX}/bin/vigilox_l64")
  message(FATAL_ERROR "bin/vigilox_l64 missing")
endif()
if(EXISTS "${BUILD_DIR}/filterlib/antispam/filtra_l64.so" AND NOT EXISTS "${PREFIX}/antispam/filtra_l64.so")
  message(FATAL_ERROR "antispam/filtra_l64.so missing")
endif()

# No identity ships with the program: conf/certs is there and empty.
if(NOT IS_DIRECTORY "${PREFIX}/conf/certs")
  message(FATAL_ERROR "conf/certs missing")
endif()
file(GLOB shipped_certs "${PREFIX}/conf/certs/*")
if(shipped_certs)
  message(FATAL_ERROR "conf/certs is not empty: ${shipped_certs}")
endif()

foreach(page generic.html urlblocked.html dc_mail.html strings.ini)
  if(NOT EXISTS "${PREFIX}/image/messages/${page}")
    message(FATAL_ERROR "image/messages/${page} missing")
  endif()
endforeach()

file(WRITE "${PREFIX}/conf/vigilox.conf" "tmppath changed/\n")
vx_install()
file(READ "${PREFIX}/conf/vigilox.conf" kept)
if(NOT kept STREQUAL "tmppath changed/\n")
  message(FATAL_ERROR "an install overwrote an existing conf/vigilox.conf")
endif()
file(REMOVE_RECURSE "${PREFIX}")
