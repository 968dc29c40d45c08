# Inspects a built machprint.dll with objdump:
#   cmake -DOBJDUMP=<objdump> -DDLL=<machprint.dll> -DFORMAT=<pei-i386|pei-x86-64> -P check_dll.cmake
# Checks the file format, that GetHwid at ordinal 1 is the one and only
# export, and that every imported DLL is a system DLL.
# -DEXPORTS=a;b;c checks another DLL's exports instead: exactly these names,
# at ordinals 1, 2, 3... (machprint_anchor.dll, which may also import the
# CNG DLLs ncrypt.dll and bcrypt.dll).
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
set(allowed kernel32.dll advapi32.dll ole32.dll oleaut32.dll iphlpapi.dll msvcrt.dll ucrtbase.dll)
if(NOT DEFINED EXPORTS)
  set(EXPORTS GetHwid)
else()
  list(APPEND allowed ncrypt.dll bcrypt.dll)
endif()
list(LENGTH EXPORTS export_count)

if(NOT dump MATCHES "file format ${FORMAT}\n")
  string(REGEX MATCH "file format [^\n]*" found "${dump}")
  list(APPEND failures "expected file format ${FORMAT}, objdump says: ${found}")
endif()

# Export address table: one entry per name, biased ordinals from 1.
string(REGEX MATCH "Export Address Table -- Ordinal Base ([0-9]+)\n((\t\\[[^\n]*\n)*)" _ "${dump}")
set(base "${CMAKE_MATCH_1}")
set(address_entries "${CMAKE_MATCH_2}")
string(REGEX MATCHALL "\\+base\\[ *[0-9]+\\]" ordinals "${address_entries}")
set(expected_ordinals "")
foreach(ordinal RANGE 1 ${export_count})
  list(APPEND expected_ordinals "+base[ ${ordinal}]")
endforeach()
string(REGEX REPLACE "\\[ +" "[ " ordinals_normal "${ordinals}")
if(NOT base STREQUAL "1" OR NOT ordinals_normal STREQUAL expected_ordinals)
  list(APPEND failures
       "expected exactly ${export_count} exported address(es) at ordinals 1.., got base '${base}' and '${ordinals}'")
endif()

# Name table: exactly the plain names (no decoration), in order.
string(REGEX MATCH "\\[Ordinal/Name Pointer\\] Table\n((\t\\[[^\n]*\n)*)" _ "${dump}")
string(REGEX MATCHALL "\\[ *[0-9]+\\] [^\n]+" entries "${CMAKE_MATCH_1}")
set(names "")
foreach(entry IN LISTS entries)
  string(REGEX REPLACE "^\\[ *([0-9]+)\\] (.*)$" "\\2@\\1" entry "${entry}")
  list(APPEND names "${entry}")
endforeach()
# objdump numbers this table from 0: index 0 is the biased ordinal 1.
set(expected_names "")
set(index 0)
foreach(name IN LISTS EXPORTS)
  list(APPEND expected_names "${name}@${index}")
  math(EXPR index "${index} + 1")
endforeach()
list(SORT names)
list(SORT expected_names)
if(NOT names STREQUAL expected_names)
  list(APPEND failures "expected the export names to be exactly '${expected_names}', got '${names}'")
endif()

# Imports: system DLLs only (the C runtime included), never a compiler
# runtime DLL such as libstdc++, libgcc or libwinpthread.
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
message(STATUS "${DLL}: ${FORMAT}, exports ${names}, ${import_text}")
