# Build-time measures for the test, fuzz-replay and benchmark programs, so the
# sanitizer build of the whole tree stays fast on a small CI machine. Nothing
# here changes what the product code is built with: the libraries keep the
# build type's flags (-O1 under the sanitizers) and every sanitizer.
#
# - Test programs share one precompiled header of GoogleTest, GoogleMock and
#   the standard headers most tests use, compiled once.
# - In the sanitizer build the test programs' own code is compiled without
#   optimisation (VX_TEST_CODE_O0): it drives the product code and needs no
#   speed of its own, and the optimiser spends most of its time on the large
#   bodies the GoogleTest macros expand to.
# - Their own code carries line tables only (VX_TEST_CODE_LINES: -g1), enough
#   for the sanitizers' stack traces; full debug information cost a tenth of
#   the tests' compile time, more than a quarter in the heaviest files.
# - lld links when the compiler accepts it (VX_FAST_LINK).
# - A test program compiles its files in batches, several files to one
#   translation unit (VX_TEST_UNITY): the headers are read and the templates
#   that GoogleTest and the standard library instantiate for every file are
#   compiled once a batch instead of once a file, about a third of the tests'
#   compile time. File-local names of one test folder must therefore differ
#   from file to file.

include(CheckCXXSourceCompiles)
include(CMakePushCheckState)

option(VX_TEST_PCH "Precompiled header for the test programs" ON)
option(VX_TEST_CODE_O0 "Compile the test programs' own code at -O0 in the sanitizer build" ON)
option(VX_TEST_CODE_LINES "Compile the test programs' own code with line tables only (-g1)" ON)
# Off, the test programs' own code (and the copies of inline product code it
# compiles) goes without UBSan's checks, for about a third less compile time
# of the tests; the libraries keep them either way.
option(VX_TEST_CODE_UBSAN "Check the test programs' own code with UBSan in the sanitizer build" ON)
option(VX_FAST_LINK "Link with lld when the compiler accepts it" ON)
option(VX_TEST_UNITY "Compile each test program's files in batches (unity build)" ON)
set(VX_TEST_UNITY_BATCH 8 CACHE STRING "Test files compiled together in one batch")

if(VX_FAST_LINK)
  find_program(VX_LLD_PROGRAM NAMES ld.lld)
  if(VX_LLD_PROGRAM)
    cmake_push_check_state(RESET)
    set(CMAKE_REQUIRED_LINK_OPTIONS -fuse-ld=lld)
    check_cxx_source_compiles("int main() { return 0; }" VX_HAVE_LLD)
    cmake_pop_check_state()
    if(VX_HAVE_LLD)
      add_link_options(-fuse-ld=lld)
    endif()
  endif()
endif()

# ccache only caches compiler runs that use a precompiled header when it may
# ignore the header's time stamps and the __TIME__ style macros.
set(VX_PCH_LAUNCHER)
if(CCACHE_PROGRAM)
  set(VX_PCH_LAUNCHER ${CMAKE_COMMAND} -E env
      "CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime"
      ${CCACHE_PROGRAM})
endif()

# Settings every program of tests/, fuzz/ and bench/ shares: its own code at
# -O0 under the sanitizers, with line tables only.
function(vx_speed_up_program target)
  if(VX_SANITIZE AND VX_TEST_CODE_O0)
    target_compile_options(${target} PRIVATE -O0)
  endif()
  if(VX_TEST_CODE_LINES AND CMAKE_BUILD_TYPE MATCHES "^(Debug|RelWithDebInfo)$")
    target_compile_options(${target} PRIVATE -g1)
  endif()
  if(VX_SANITIZE AND NOT VX_TEST_CODE_UBSAN)
    target_compile_options(${target} PRIVATE -fno-sanitize=undefined)
  endif()
endfunction()

# Flags every GoogleTest program shares, the owner of the precompiled header
# included.
function(vx_test_program_flags target)
  vx_speed_up_program(${target})
  target_link_libraries(${target} PRIVATE GTest::gtest GTest::gmock Threads::Threads)
endfunction()

# The precompiled header is compiled once, by a small program of its own, and
# reused by every test program.
if(VX_BUILD_TESTS AND VX_TEST_PCH)
  set(vx_pch_stub ${CMAKE_BINARY_DIR}/vxtest_pch_stub.cpp)
  file(CONFIGURE OUTPUT ${vx_pch_stub} CONTENT "int main() { return 0; }\n")
  find_package(GTest REQUIRED)
  add_executable(vxtest_pch ${vx_pch_stub})
  vx_test_program_flags(vxtest_pch)
  target_precompile_headers(vxtest_pch PRIVATE
    <gtest/gtest.h> <gmock/gmock.h>
    <algorithm> <atomic> <chrono> <cstdint> <cstdio> <cstdlib> <cstring>
    <filesystem> <fstream> <functional> <map> <memory> <set> <sstream>
    <string> <thread> <vector>)
  if(VX_PCH_LAUNCHER)
    set_target_properties(vxtest_pch PROPERTIES CXX_COMPILER_LAUNCHER "${VX_PCH_LAUNCHER}")
  endif()
endif()

# A GoogleTest program: the shared flags, the precompiled header and the
# batches.
function(vx_speed_up_test_program target)
  vx_test_program_flags(${target})
  if(VX_TEST_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON
                          UNITY_BUILD_BATCH_SIZE ${VX_TEST_UNITY_BATCH})
    # A fixture in a file's anonymous namespace with its TEST_Fs outside it
    # is fine in a source file; GCC warns about it only when the file is
    # included, as each file of a batch is.
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
  if(TARGET vxtest_pch)
    target_precompile_headers(${target} REUSE_FROM vxtest_pch)
    if(VX_PCH_LAUNCHER)
      set_target_properties(${target} PROPERTIES CXX_COMPILER_LAUNCHER "${VX_PCH_LAUNCHER}")
    endif()
  endif()
endfunction()

# Test files (paths relative to the calling folder) whose checks depend on
# optimised code of their own, such as a stack frame laid out without spilled
# loop counters: they keep the build type's optimisation and compile without
# the precompiled header, which was made for -O0.
function(vx_test_keep_optimised)
  if(VX_SANITIZE AND VX_TEST_CODE_O0)
    foreach(file ${ARGN})
      set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/${file} PROPERTIES
        COMPILE_OPTIONS -O1
        SKIP_PRECOMPILE_HEADERS ON)
    endforeach()
  endif()
endfunction()
