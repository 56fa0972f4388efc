# Collects the .cpp files below the given source folders.
function(vx_glob_sources out)
  set(result)
  foreach(dir ${ARGN})
    file(GLOB_RECURSE found CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*.cpp)
    list(APPEND result ${found})
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# The tests run one Python interpreter: Debian's, where the python3-*
# packages the tests use are installed (a python3 of pyenv or a virtual
# environment earlier on PATH lacks them). VX_PYTHON chooses another one;
# the tests find it as "python3" first on their PATH.
find_program(VX_PYTHON NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
find_program(VX_PYTHON NAMES python3)
set(VX_TEST_BIN_DIR ${CMAKE_BINARY_DIR}/test-bin)
file(MAKE_DIRECTORY ${VX_TEST_BIN_DIR})
file(CREATE_LINK ${VX_PYTHON} ${VX_TEST_BIN_DIR}/python3 SYMBOLIC)

# One GoogleTest program per test folder: every *_test.cpp of the folder.
# Extra arguments are libraries or object libraries to link.
function(vx_test_suite name folder)
  file(GLOB found CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/*_test.cpp)
  if(NOT found)
    return()
  endif()
  # Only this one file carries the source path, so that the other test
  # files compile to the same objects in any checkout (compiler cache).
  set(source_dir_file ${CMAKE_CURRENT_SOURCE_DIR}/support/SourceDir.cpp)
  set_property(SOURCE ${source_dir_file} APPEND PROPERTY COMPILE_DEFINITIONS
               VX_SOURCE_DIR="${CMAKE_SOURCE_DIR}" VX_PYTHON="${VX_PYTHON}")
  add_executable(${name} ${found} ${source_dir_file})
  target_link_libraries(${name} PRIVATE ${ARGN} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  vx_speed_up_test_program(${name})
  # A test that calls GTEST_SKIP counts as skipped, not passed; test.sh
  # lists the reasons at the end.
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT 300 SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]"
                                  ENVIRONMENT "PATH=${VX_TEST_BIN_DIR}:$ENV{PATH}")
  # CTest runs each test in a process of its own; the suites listed in
  # VX_WHOLE_PROCESS_SUITES also run once as one process, where a test that
  # depends on what ran before it (state left behind, memory read before it
  # is written) shows.
  # The leak check at the end of such a run is left out: each test's own
  # process checks its leaks, and the check of a process that ran a whole
  # suite once crashed in the sanitizer's own thread tracer.
  if(name IN_LIST VX_WHOLE_PROCESS_SUITES)
    add_test(NAME ${name}.whole_process COMMAND ${name} --gtest_brief=1)
    set_tests_properties(${name}.whole_process PROPERTIES TIMEOUT 1800
                         ENVIRONMENT "PATH=${VX_TEST_BIN_DIR}:$ENV{PATH};ASAN_OPTIONS=detect_leaks=0:abort_on_error=1")
  endif()
endfunction()

# Gives tests a COST (pairs of name and seconds): ctest starts the costliest
# first when it has no timing data of an earlier run (a fresh checkout), so
# that no long test starts last and stretches the end of a parallel run.
# Tests added here get it at once; tests GoogleTest discovers when ctest runs
# get it from a file that ctest reads after the files that add them. A name
# no test has (a suite not built here) is left alone by ctest.
function(vx_test_costs)
  set(pairs ${ARGN})
  set(deferred "")
  while(pairs)
    list(POP_FRONT pairs name cost)
    if(TEST ${name})
      set_tests_properties(${name} PROPERTIES COST ${cost})
    else()
      string(APPEND deferred "set_tests_properties([==[${name}]==] PROPERTIES COST ${cost})\n")
    endif()
  endwhile()
  set(file ${CMAKE_CURRENT_BINARY_DIR}/vx_test_costs.cmake)
  file(WRITE ${file} "${deferred}")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${file})
endfunction()
