# ctest script: the Windows build line that README.md and
# examples/c/print_hwid.c give, run exactly as written. The win32 build is
# installed into a fresh directory (the layout of the win32 zip: include/,
# lib/, bin/), print_hwid.c is put beside include/ and lib/, and the line
# runs there with the mingw-w64 compiler it names. When EMULATOR is given
# ('|' between its words) the program runs too, machprint.dll beside it.
#   cmake -DSOURCE_DIR=... -DBUILD_DIR=... -DWORK_DIR=... [-DEMULATOR=...] -P mingw_documented_line.cmake
set(script_name mingw_documented_line)
set(run_directory ${WORK_DIR}/machprint)
include(${CMAKE_CURRENT_LIST_DIR}/../script_run.cmake)

# The line, once in each document, the same in both.
file(READ ${SOURCE_DIR}/examples/c/print_hwid.c example)
file(READ ${SOURCE_DIR}/README.md readme)
string(REGEX MATCHALL " \\* Windows: +(i686-w64-mingw32-gcc [^\n]*)" from_example "${example}")
set(from_example "${CMAKE_MATCH_1}")
string(REGEX MATCHALL "\n(i686-w64-mingw32-gcc [^\n]*)" from_readme "${readme}")
set(line "${CMAKE_MATCH_1}")
list(LENGTH from_example example_count)
list(LENGTH from_readme readme_count)
if(NOT example_count EQUAL 1 OR NOT readme_count EQUAL 1 OR NOT from_example STREQUAL line)
  message(FATAL_ERROR "mingw_documented_line: expected one line, the same, in print_hwid.c (${example_count}: "
                      "${from_example}) and in README.md (${readme_count}: ${line})")
endif()

file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${run_directory})
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${run_directory})
file(COPY ${SOURCE_DIR}/examples/c/print_hwid.c DESTINATION ${run_directory})
run(sh -c "${line}")
if(NOT EXISTS ${run_directory}/a.exe)
  message(FATAL_ERROR "mingw_documented_line: the line made no a.exe")
endif()
if(EMULATOR)
  string(REPLACE "|" ";" emulator "${EMULATOR}")
  file(COPY ${run_directory}/bin/machprint.dll DESTINATION ${run_directory})
  run(${emulator} ${run_directory}/a.exe)
  if(NOT run_output MATCHES "id     [0-9a-f]+\r?\nstatus [0-9a-f]+\r?\nvirtual machine indicated: (yes|no)")
    message(FATAL_ERROR "mingw_documented_line: a.exe printed\n${run_output}")
  endif()
endif()
file(REMOVE_RECURSE ${WORK_DIR})
message(STATUS "mingw_documented_line: ${line}")
