# Inspects a built machprint.dll with objdump:
#   cmake -DOBJDUMP=<objdump> -DDLL=<machprint.dll> -DFORMAT=<pei-i386|pei-x86-64> -P check_dll.cmake
# Checks the file format, that GetHwid at ordinal 1 is the one and only
# export, and that every imported DLL is a system DLL.
cmake_minimum_required(VERSION 3.25)

foreach(var OBJDUMP DLL FORMAT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "check_dll.cmake: -D${var}=... is required")
  endif()
endforeach()

execute_process(COMMAND ${OBJDUMP} -p ${DLL}
  OUTPUT_VARIABLE dump RESULT_VARIABLE result ERROR_VARIABLE errors)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "objdump failed on ${DLL}: ${errors}")
endif()

set(failures "")

if(NOT dump MATCHES "file format ${FORMAT}\n")
  string(REGEX MATCH "file format [^\n]*" found "${dump}")
  list(APPEND failures "expected file format ${FORMAT}, objdump says: ${found}")
endif()

# Export address table: one entry, biased ordinal 1.
string(REGEX MATCH "Export Address Table -- Ordinal Base ([0-9]+)\n((\t\\[[^\n]*\n)*)" _ "${dump}")
set(base "${CMAKE_MATCH_1}")
set(address_entries "${CMAKE_MATCH_2}")
string(REGEX MATCHALL "\\+base\\[ *[0-9]+\\]" ordinals "${address_entries}")
if(NOT base STREQUAL "1" OR NOT ordinals MATCHES "^\\+base\\[ *1\\]$")
  list(APPEND failures "expected exactly one exported address at ordinal 1, got base '${base}' and '${ordinals}'")
endif()

# Name table: exactly the one plain name GetHwid (no decoration).
string(REGEX MATCH "\\[Ordinal/Name Pointer\\] Table\n((\t\\[[^\n]*\n)*)" _ "${dump}")
string(REGEX MATCHALL "\\] [^\n]+" names "${CMAKE_MATCH_1}")
if(NOT names STREQUAL "] GetHwid")
  list(APPEND failures "expected the export names to be exactly 'GetHwid', got '${names}'")
endif()

# Imports: system DLLs only (the C runtime included), never a compiler
# runtime DLL such as libstdc++, libgcc or libwinpthread.
set(allowed kernel32.dll advapi32.dll ole32.dll oleaut32.dll iphlpapi.dll msvcrt.dll ucrtbase.dll)
string(REGEX MATCHALL "DLL Name: [^\n]+" imports "${dump}")
if(NOT imports)
  list(APPEND failures "no imports found")
endif()
foreach(line IN LISTS imports)
  string(REGEX REPLACE "^DLL Name: " "" name "${line}")
  string(STRIP "${name}" name)
  string(TOLOWER "${name}" lower)
  if(NOT lower IN_LIST allowed AND NOT lower MATCHES "^api-ms-win-[a-z0-9-]+\\.dll$")
    list(APPEND failures "imports ${name}, which is not a system DLL")
  endif()
endforeach()

if(failures)
  list(JOIN failures "\n  " text)
  message(FATAL_ERROR "${DLL}:\n  ${text}")
endif()
list(JOIN imports ", " import_text)
message(STATUS "${DLL}: ${FORMAT}, one export GetHwid @1, ${import_text}")
