# GoogleTest from Debian's libgtest-dev sources, built with the same compiler
# and flags as the code under test (native, sanitizer and cross builds alike).
set(MACHPRINT_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest sources")
if(NOT EXISTS ${MACHPRINT_GTEST_SOURCE_DIR}/CMakeLists.txt)
  message(FATAL_ERROR "GoogleTest sources not found at ${MACHPRINT_GTEST_SOURCE_DIR} (install libgtest-dev)")
endif()
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
add_subdirectory(${MACHPRINT_GTEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
# GoogleTest's own sources are not ours to keep warning-free.
foreach(_gtest_target gtest gtest_main gmock gmock_main)
  target_compile_options(${_gtest_target} PRIVATE -w)
endforeach()

# One precompiled GoogleTest header for every test program of the build: the
# two headers cost more to parse than most test sources. A program makes it,
# so that it is compiled with the tests' own flags (position-independent
# executable code); machprint_add_test's programs reuse it.
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/test_header/main.cc CONTENT "int main() { return 0; }\n")
add_executable(machprint_test_header EXCLUDE_FROM_ALL ${CMAKE_BINARY_DIR}/test_header/main.cc)
target_link_libraries(machprint_test_header PRIVATE GTest::gmock)
target_precompile_headers(machprint_test_header PRIVATE <gmock/gmock.h> <gtest/gtest.h>)

# Under Wine (MachprintTestRunner.cmake) the build's prefix is created with
# wineboot -i before the first test, since the very first WMI call in a
# prefix that is still being set up can crash inside Wine, and the prefix's
# wineserver is stopped after the last test. Every test that starts a Windows
# program requires the fixture: machprint_add_test does that for its tests,
# machprint_test_runs_windows_program for tests added otherwise.
if(MACHPRINT_RUN_UNDER_WINE)
  add_test(NAME wine_prefix_setup COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR} wineboot -i)
  add_test(NAME wine_server_stop
    COMMAND sh -c "WINEPREFIX='${MACHPRINT_WINEPREFIX}' /usr/lib/wine/wineserver -k || true")
  set_tests_properties(wine_prefix_setup PROPERTIES FIXTURES_SETUP wine TIMEOUT 300)
  set_tests_properties(wine_server_stop PROPERTIES FIXTURES_CLEANUP wine)
endif()

function(machprint_test_runs_windows_program)
  if(MACHPRINT_RUN_UNDER_WINE)
    set_tests_properties(${ARGN} PROPERTIES FIXTURES_REQUIRED wine)
  endif()
endfunction()

# The programs of the tests labelled "concurrency", which machprint_add_test
# adds here: the tsan preset builds this target alone and runs that label.
add_custom_target(machprint_concurrency_tests)

# machprint_add_test(NAME SOURCES ... [LIBS ...] [LABELS ...] [ENV ...] [MAIN])
# One executable, one ctest entry: under Wine every process start is costly.
# With MAIN the test provides its own main(); otherwise gtest_main is linked.
function(machprint_add_test name)
  cmake_parse_arguments(ARG "MAIN" "" "SOURCES;LIBS;LABELS;ENV" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gmock)
  if(NOT ARG_MAIN)
    target_link_libraries(${name} PRIVATE GTest::gtest_main)
  endif()
  # The generated private headers too: tests compare against the built-in key.
  target_include_directories(${name} PRIVATE
    ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests ${MACHPRINT_GENERATED_DIR}/private)
  target_compile_definitions(${name} PRIVATE
    MACHPRINT_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  target_precompile_headers(${name} REUSE_FROM machprint_test_header)
  foreach(_source IN LISTS ARG_SOURCES)
    get_filename_component(_path ${_source} ABSOLUTE)
    if(_source MATCHES "\\.c$" OR NOT _path MATCHES "^${PROJECT_SOURCE_DIR}/tests/")
      # C (the header checked as C99), library and generated sources go without.
      set_source_files_properties(${_source} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
    endif()
  endforeach()
  if(NOT MACHPRINT_TESTS_RUN)
    # Nothing here can run it, and the other presets compile the same source:
    # built only when named (cmake --build --target NAME).
    set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL ON)
    return()
  endif()
  add_test(NAME ${name} COMMAND ${name} --gtest_color=no)
  machprint_test_runs_windows_program(${name})
  if(ARG_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}")
  endif()
  if("concurrency" IN_LIST ARG_LABELS)
    add_dependencies(machprint_concurrency_tests ${name})
  endif()
  if(ARG_ENV)
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "${ARG_ENV}")
  endif()
endfunction()
