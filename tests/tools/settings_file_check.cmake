# ctest script: the product settings file (MACHPRINT_SETTINGS_FILE) over a
# table of files, read as every preset reads it (cmake/MachprintSettings.cmake,
# here in script mode): what a build of it carries in its manifest, or the
# message that refuses it.
#   cmake -DSOURCE_DIR=... -DWORK_DIR=... -P settings_file_check.cmake
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
set(key "MACHPRINT_DIGEST_KEY=00112233445566778899aabbccddeeff")
set(positions "MACHPRINT_MASK_POSITIONS=1,2,3,4,5,6")
# name | file text | expected output (a regular expression) | 0 accepted, 1 refused
set(cases
  "both|${key}\n${positions}\n|key_fingerprint=[0-9a-f]+\nmask_positions=1,2,3,4,5,6\n|0"
  "comments, blanks, spaces and leading zeros|# product\n\n  ${key}\nMACHPRINT_MASK_POSITIONS=01, 2,3,4,5,06\n|mask_positions=1,2,3,4,5,6\n|0"
  "the key alone|${key}\n|both MACHPRINT_DIGEST_KEY and MACHPRINT_MASK_POSITIONS must be given|1"
  "a setting twice|${key}\n${key}\n${positions}\n|MACHPRINT_DIGEST_KEY is given twice|1"
  "an unknown line|${key}\n${positions}\nMACHPRINT_OTHER=1\n|not a setting: \"MACHPRINT_OTHER=1\"|1"
  "a short key|MACHPRINT_DIGEST_KEY=0011\n${positions}\n|must be exactly 32 hex digits|1"
  "a repeated position|${key}\nMACHPRINT_MASK_POSITIONS=1,1,3,4,5,6\n|six distinct positions|1")
set(index 0)
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" fields "${case}")
  list(GET fields 0 name)
  list(GET fields 1 text)
  list(GET fields 2 expected)
  list(GET fields 3 refused)
  math(EXPR index "${index} + 1")
  file(WRITE ${WORK_DIR}/${index}.settings "${text}")
  execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=MACHPRINT_SETTINGS_FILE
                          ${CMAKE_COMMAND} -DMACHPRINT_SETTINGS_FILE=${WORK_DIR}/${index}.settings
                          -P ${SOURCE_DIR}/cmake/MachprintSettings.cmake
                  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE errors)
  string(REGEX REPLACE "[ \n]+" " " said "${output}${errors}")
  string(REPLACE "\n" " " expected "${expected}")
  if((refused EQUAL 0 AND NOT result EQUAL 0) OR (NOT refused EQUAL 0 AND result EQUAL 0)
     OR NOT said MATCHES "${expected}")
    message(FATAL_ERROR "settings_file_check: ${name}: exit ${result}, said: ${output}${errors}")
  endif()
endforeach()

# The same key and positions give the same fingerprint, another key another;
# the key itself never appears.
foreach(other 00112233445566778899aabbccddeeff 00112233445566778899AABBCCDDEEFF ffeeddccbbaa99887766554433221100)
  file(WRITE ${WORK_DIR}/fp.settings "MACHPRINT_DIGEST_KEY=${other}\n${positions}\n")
  execute_process(COMMAND ${CMAKE_COMMAND} -DMACHPRINT_SETTINGS_FILE=${WORK_DIR}/fp.settings
                          -P ${SOURCE_DIR}/cmake/MachprintSettings.cmake OUTPUT_VARIABLE output)
  string(TOLOWER "${other}" lower)
  if(output MATCHES "${lower}")
    message(FATAL_ERROR "settings_file_check: the output shows the key")
  endif()
  list(APPEND fingerprints "${output}")
endforeach()
list(GET fingerprints 0 first)
list(GET fingerprints 1 same)
list(GET fingerprints 2 different)
if(NOT first STREQUAL same OR first STREQUAL different)
  message(FATAL_ERROR "settings_file_check: fingerprints ${fingerprints}")
endif()
file(REMOVE_RECURSE ${WORK_DIR})
message(STATUS "settings_file_check: all cases as expected")
