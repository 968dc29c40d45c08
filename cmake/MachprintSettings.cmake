# Build settings that decide the identifiers a build produces. Both are fixed
# in the binary; nothing is read at run time.
#
# MACHPRINT_DIGEST_KEY: the 16-byte digest key as 32 hex digits. Identifiers are
# comparable only between builds made with the same key.
# MACHPRINT_MASK_POSITIONS: the six distinct identifier byte positions (0-15)
# a,b,c,d,e,f that mask the status pair. Servers unmask with the same six.

#
# MACHPRINT_SETTINGS_FILE (cache variable, or the environment variable of the
# same name): a product's settings given once for every preset, a file of
# the two lines
#   MACHPRINT_DIGEST_KEY=<32 hex digits>
#   MACHPRINT_MASK_POSITIONS=<a,b,c,d,e,f>
# (blank lines and lines starting with # are ignored). Given, it sets both
# variables on every configure, over what the cache held; a change of the
# file configures again. scripts/package passes it to each preset it builds.
#
# The build manifest of every native (cmake/MachprintManifest.cmake) names
# the key by MACHPRINT_KEY_FINGERPRINT, never the key itself.
#
# In script mode (cmake [-DMACHPRINT_SETTINGS_FILE=FILE] -P MachprintSettings.cmake)
# it checks the settings and prints what a build of them carries in its
# manifest: key_fingerprint=... and mask_positions=... lines.
if(CMAKE_SCRIPT_MODE_FILE)
  cmake_minimum_required(VERSION 3.25)
endif()
if(DEFINED ENV{MACHPRINT_SETTINGS_FILE} AND NOT "$ENV{MACHPRINT_SETTINGS_FILE}" STREQUAL "")
  set(MACHPRINT_SETTINGS_FILE "$ENV{MACHPRINT_SETTINGS_FILE}" CACHE FILEPATH "Product settings file" FORCE)
endif()
set(MACHPRINT_SETTINGS_FILE "${MACHPRINT_SETTINGS_FILE}" CACHE FILEPATH
    "Product settings file: MACHPRINT_DIGEST_KEY=... and MACHPRINT_MASK_POSITIONS=... lines (empty: none)")
if(MACHPRINT_SETTINGS_FILE)
  get_filename_component(MACHPRINT_SETTINGS_FILE "${MACHPRINT_SETTINGS_FILE}" ABSOLUTE)
  if(NOT EXISTS "${MACHPRINT_SETTINGS_FILE}" OR IS_DIRECTORY "${MACHPRINT_SETTINGS_FILE}")
    message(FATAL_ERROR "MACHPRINT_SETTINGS_FILE: no such file: ${MACHPRINT_SETTINGS_FILE}")
  endif()
  file(STRINGS "${MACHPRINT_SETTINGS_FILE}" _lines)
  set(_given "")
  foreach(_line IN LISTS _lines)
    string(STRIP "${_line}" _line)
    if(_line STREQUAL "" OR _line MATCHES "^#")
      continue()
    endif()
    if(NOT _line MATCHES "^(MACHPRINT_DIGEST_KEY|MACHPRINT_MASK_POSITIONS)=(.*)$")
      message(FATAL_ERROR "${MACHPRINT_SETTINGS_FILE}: not a setting: \"${_line}\" "
                          "(expected MACHPRINT_DIGEST_KEY=... and MACHPRINT_MASK_POSITIONS=...)")
    endif()
    if(CMAKE_MATCH_1 IN_LIST _given)
      message(FATAL_ERROR "${MACHPRINT_SETTINGS_FILE}: ${CMAKE_MATCH_1} is given twice")
    endif()
    list(APPEND _given ${CMAKE_MATCH_1})
    set(${CMAKE_MATCH_1} "${CMAKE_MATCH_2}" CACHE STRING "" FORCE)
  endforeach()
  list(LENGTH _given _count)
  if(NOT _count EQUAL 2)
    message(FATAL_ERROR "${MACHPRINT_SETTINGS_FILE}: both MACHPRINT_DIGEST_KEY and MACHPRINT_MASK_POSITIONS must be given")
  endif()
  if(NOT CMAKE_SCRIPT_MODE_FILE)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${MACHPRINT_SETTINGS_FILE}")
  endif()
endif()

set(MACHPRINT_DIGEST_KEY "331d78c29a510b12f58fb08780211813" CACHE STRING
    "Digest key: 32 hex digits (16 bytes)")
set(MACHPRINT_MASK_POSITIONS "3,11,7,14,0,9" CACHE STRING
    "Status-pair mask positions a,b,c,d,e,f: six distinct values 0-15")

string(LENGTH "${MACHPRINT_DIGEST_KEY}" _length)
if(NOT _length EQUAL 32 OR NOT MACHPRINT_DIGEST_KEY MATCHES "^[0-9A-Fa-f]+$")
  message(FATAL_ERROR
    "MACHPRINT_DIGEST_KEY must be exactly 32 hex digits (16 bytes), got \"${MACHPRINT_DIGEST_KEY}\"")
endif()
# "0x33, 0x1d, ...": the key's bytes as the generated header spells them.
string(REGEX REPLACE "(..)" "0x\\1, " _key_bytes "${MACHPRINT_DIGEST_KEY}")
string(REGEX REPLACE ", $" "" MACHPRINT_DIGEST_KEY_BYTES "${_key_bytes}")

# Spaces around an entry are ignored and leading zeros dropped; an entry that
# is not a number from 0 to 15, or repeats one, leaves fewer than six.
string(REPLACE "," ";" _positions "${MACHPRINT_MASK_POSITIONS}")
set(_seen "")
foreach(_p IN LISTS _positions)
  string(STRIP "${_p}" _p)
  if(_p MATCHES "^0*([0-9]|1[0-5])$")
    list(APPEND _seen ${CMAKE_MATCH_1})
  endif()
endforeach()
list(REMOVE_DUPLICATES _seen)
list(LENGTH _positions _given)
list(LENGTH _seen _count)
if(NOT _given EQUAL 6 OR NOT _count EQUAL 6)
  message(FATAL_ERROR "MACHPRINT_MASK_POSITIONS must be six distinct positions from 0 to 15, \"a,b,c,d,e,f\"; "
                      "got \"${MACHPRINT_MASK_POSITIONS}\"")
endif()
list(JOIN _seen ", " MACHPRINT_MASK_POSITIONS_LIST)
list(JOIN _seen "," MACHPRINT_MASK_POSITIONS_CANONICAL)

# The key's fingerprint in the build manifest: the first 16 bytes of the
# SHA-256 of a fixed label and the key's lowercase hex digits. It tells two
# keys apart and gives nothing of the key. (Snapshots name the key by their
# own fingerprint, an OCB tag under it: docs/FORMAT.md.)
string(TOLOWER "${MACHPRINT_DIGEST_KEY}" _key)
string(SHA256 _key_sha "machprint build manifest key ${_key}")
string(SUBSTRING "${_key_sha}" 0 32 MACHPRINT_KEY_FINGERPRINT)
unset(_key)

if(CMAKE_SCRIPT_MODE_FILE)
  execute_process(COMMAND ${CMAKE_COMMAND} -E echo "key_fingerprint=${MACHPRINT_KEY_FINGERPRINT}")
  execute_process(COMMAND ${CMAKE_COMMAND} -E echo "mask_positions=${MACHPRINT_MASK_POSITIONS_CANONICAL}")
  return()
endif()

set(MACHPRINT_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
configure_file(${CMAKE_CURRENT_LIST_DIR}/machprint_config.h.in
               ${MACHPRINT_GENERATED_DIR}/include/machprint/machprint_config.h @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/digest_key.h.in
               ${MACHPRINT_GENERATED_DIR}/private/digest/digest_key.h @ONLY)
