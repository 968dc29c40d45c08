# ctest script: the Windows build line that README.md and
# examples/c/print_hwid.c give, run exactly as written. The win32 build is
# installed into a fresh directory (the layout of the win32 zip: include/,
# lib/, bin/), print_hwid.c is put beside include/ and lib/, and the line
# runs there with the mingw-w64 compiler it names. When EMULATOR is given
# ('|' between its words) the program runs too, machprint.dll beside it.
#   cmake -DSOURCE_DIR=... -DBUILD_DIR=... -DWORK_DIR=... [-DEMULATOR=...] -P mingw_documented_line.cmake
foreach(var SOURCE_DIR BUILD_DIR WORK_DIR)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "mingw_documented_line: ${var} is not set")
  endif()
endforeach()

set(script_name mingw_documented_line)
set(run_directory ${WORK_DIR}/machprint)
include(${CMAKE_CURRENT_LIST_DIR}/../script_run.cmake)

# The line, once in each document, the same in both.
file(READ ${SOURCE_DIR}/examples/c/print_hwid.c example)
file(READ ${SOURCE_DIR}/README.md readme)
string(REGEX MATCHALL " \\* Windows: +i686-w64-mingw32-gcc [^\n]*" from_example "${example}")
string(REGEX MATCHALL "\ni686-w64-mingw32-gcc [^\n]*" from_readme "${readme}")
list(LENGTH from_example example_count)
list(LENGTH from_readme readme_count)
if(NOT example_count EQUAL 1 OR NOT readme_count EQUAL 1)
  message(FATAL_ERROR "mingw_documented_line: expected the line once in print_hwid.c and once in README.md "
                      "(found ${example_count} and ${readme_count})")
endif()
string(REGEX REPLACE "^ \\* Windows: +" "" from_example "${from_example}")
string(STRIP "${from_readme}" from_readme)
if(NOT from_example STREQUAL from_readme)
  message(FATAL_ERROR "mingw_documented_line: print_hwid.c says\n  ${from_example}\nREADME.md says\n  ${from_readme}")
endif()

file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR}/machprint)
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${WORK_DIR}/machprint
  RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "mingw_documented_line: installing the build failed:\n${err}")
endif()
file(COPY ${SOURCE_DIR}/examples/c/print_hwid.c DESTINATION ${WORK_DIR}/machprint)
run(sh -c "${from_readme}")
if(NOT EXISTS ${WORK_DIR}/machprint/a.exe)
  message(FATAL_ERROR "mingw_documented_line: the line made no a.exe")
endif()

if(EMULATOR)
  string(REPLACE "|" ";" emulator "${EMULATOR}")
  file(COPY ${WORK_DIR}/machprint/bin/machprint.dll DESTINATION ${WORK_DIR}/machprint)
  run(${emulator} ${WORK_DIR}/machprint/a.exe)
  if(NOT run_output MATCHES "id     [0-9a-f]+\r?\nstatus [0-9a-f]+\r?\nvirtual machine indicated: (yes|no)")
    message(FATAL_ERROR "mingw_documented_line: a.exe printed\n${run_output}")
  endif()
endif()
file(REMOVE_RECURSE ${WORK_DIR})
message(STATUS "mingw_documented_line: ${from_readme}")
