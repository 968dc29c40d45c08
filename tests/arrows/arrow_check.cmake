# The configure-time arrow check (cmake/MachprintArrows.cmake) over a copy of
# tools/, with the rule src/CMakeLists.txt gives the tool:
#   cmake -DSOURCE_DIR=<source tree> -DWORK_DIR=<scratch directory> -P arrow_check.cmake
# The copy as it is passes; the copy with one file that includes a room the
# tool may not use fails, naming the file and the room; a system header or
# a public one is no room.
file(REMOVE_RECURSE ${WORK_DIR})
file(COPY ${SOURCE_DIR}/tools DESTINATION ${WORK_DIR})

file(STRINGS ${SOURCE_DIR}/src/CMakeLists.txt rule REGEX "^machprint_room_uses\\(tools ")
list(LENGTH rule rules)
if(NOT rules EQUAL 1)
  message(FATAL_ERROR "src/CMakeLists.txt gives the tool ${rules} rules, not one")
endif()
string(REPLACE "\${PROJECT_SOURCE_DIR}/tools" "${WORK_DIR}/tools" rule "${rule}")
file(WRITE ${WORK_DIR}/check.cmake "include(${SOURCE_DIR}/cmake/MachprintArrows.cmake)\n${rule}\n")

function(check expect_failure fragment)
  execute_process(COMMAND ${CMAKE_COMMAND} -P ${WORK_DIR}/check.cmake RESULT_VARIABLE result ERROR_VARIABLE errors)
  if(expect_failure AND result EQUAL 0)
    message(FATAL_ERROR "the arrow check let through: ${fragment}")
  elseif(NOT expect_failure AND NOT result EQUAL 0)
    message(FATAL_ERROR "the arrow check refused a tree it should pass: ${errors}")
  endif()
  string(REGEX REPLACE "[ \t\r\n]+" " " errors "${errors}")  # CMake wraps long messages
  if(expect_failure AND NOT errors MATCHES "${fragment}")
    message(FATAL_ERROR "the arrow check failed without naming '${fragment}': ${errors}")
  endif()
endfunction()

check(FALSE "")
file(WRITE ${WORK_DIR}/tools/extra.cc
     "#include <vector>\n#include \"machprint/anchor.h\"\n#include \"core/hardware_id.h\"\n#include \"anchor/anchor_format.h\"\n")
check(FALSE "")
foreach(room digest anchor)
  file(WRITE ${WORK_DIR}/tools/extra.cc "#include \"tools/cli_format.h\"\n#include \"${room}/something.h\"\n")
  check(TRUE "tools/extra.cc: the room tools may not use ${room}")
endforeach()
file(REMOVE_RECURSE ${WORK_DIR})
message(STATUS "arrow check: the tool's rule holds and refuses digest and anchor")
