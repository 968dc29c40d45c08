# Build settings that decide the identifiers a build produces. Both are fixed
# in the binary; nothing is read at run time.
#
# MACHPRINT_DIGEST_KEY: the 16-byte digest key as 32 hex digits. Identifiers are
# comparable only between builds made with the same key.
# MACHPRINT_MASK_POSITIONS: the six distinct identifier byte positions (0-15)
# a,b,c,d,e,f that mask the status pair. Servers unmask with the same six.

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

set(MACHPRINT_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
configure_file(${CMAKE_CURRENT_LIST_DIR}/machprint_config.h.in
               ${MACHPRINT_GENERATED_DIR}/include/machprint/machprint_config.h @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/digest_key.h.in
               ${MACHPRINT_GENERATED_DIR}/private/digest/digest_key.h @ONLY)
