# The arrows of docs/ARCHITECTURE.md, checked when the build is configured.
#
# machprint_room_uses(<room> DIR <directory> [USES <room>...])
#
# The files of a room (every .h and .cc below <directory>) include its own
# headers ("<room>/..."), the public ones ("machprint/...") and those of the
# rooms it may use, no others: an include "<other>/..." of any other room
# fails the configure, naming the file and the room. A USES entry with a
# slash (anchor/anchor_format.h) allows that one header, not its room.
# System and library headers (<...>) are not rooms.
function(machprint_room_uses room)
  cmake_parse_arguments(ARG "" "DIR" "USES" ${ARGN})
  if(NOT ARG_DIR OR NOT IS_DIRECTORY "${ARG_DIR}")
    message(FATAL_ERROR "machprint_room_uses(${room}): no directory '${ARG_DIR}'")
  endif()
  set(_headers ${ARG_USES})
  list(FILTER _headers INCLUDE REGEX "/")
  file(GLOB_RECURSE _files "${ARG_DIR}/*.h" "${ARG_DIR}/*.cc")
  foreach(_file IN LISTS _files)
    file(STRINGS ${_file} _used REGEX "^#include \"[a-z_]+/")
    # A USES entry with a slash allows one header of a room, not the room.
    foreach(_header IN LISTS _headers)
      list(FILTER _used EXCLUDE REGEX "^#include \"${_header}\"")
    endforeach()
    list(TRANSFORM _used REPLACE "^#include \"([a-z_]+)/.*" "\\1")
    list(REMOVE_ITEM _used ${room} machprint ${ARG_USES})
    if(_used)
      list(REMOVE_DUPLICATES _used)
      message(FATAL_ERROR "${_file}: the room ${room} may not use ${_used} (docs/ARCHITECTURE.md)")
    endif()
  endforeach()
endfunction()
