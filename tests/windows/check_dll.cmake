# Inspects a built DLL with objdump:
#   cmake -DOBJDUMP=<objdump> -DDLL=<dll> -DFORMAT=<pei-i386|pei-x86-64> [-DEXPORTS=a;b;c] -P check_dll.cmake
# Checks the file format; that the DLL exports exactly EXPORTS (machprint.dll:
# GetHwid), at ordinals 1, 2, 3... under plain names; and that every imported
# DLL is a system DLL, never a compiler runtime DLL such as libstdc++, libgcc
# or libwinpthread (machprint_anchor.dll may also import the CNG DLLs
# ncrypt.dll and bcrypt.dll); and that it carries a version resource whose
# OriginalFilename is the DLL's own name.
cmake_minimum_required(VERSION 3.25)
set(allowed kernel32.dll advapi32.dll ole32.dll oleaut32.dll iphlpapi.dll msvcrt.dll ucrtbase.dll)
if(DEFINED EXPORTS)
  list(APPEND allowed ncrypt.dll bcrypt.dll)
else()
  set(EXPORTS GetHwid)
endif()
execute_process(COMMAND ${OBJDUMP} -p ${DLL} OUTPUT_VARIABLE dump RESULT_VARIABLE result ERROR_VARIABLE errors)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "objdump -p ${DLL} failed (${result}): ${errors}")
endif()

set(failures "")
if(NOT dump MATCHES "file format ${FORMAT}\n")
  string(REGEX MATCH "file format [^\n]*" found "${dump}")
  list(APPEND failures "expected file format ${FORMAT}, objdump says: ${found}")
endif()

# The export address table holds one entry per name at the biased ordinals
# 1, 2, 3...; the name table pairs each name with its ordinal, which
# objdump numbers from 0 there.
set(expected_ordinals "")
set(expected_names "")
foreach(name IN LISTS EXPORTS)
  list(LENGTH expected_names index)
  math(EXPR ordinal "${index} + 1")
  list(APPEND expected_ordinals "+base[${ordinal}]")
  list(APPEND expected_names "[${index}] ${name}")
endforeach()
string(REGEX MATCH "Export Address Table -- Ordinal Base ([0-9]+)\n((\t\\[[^\n]*\n)*)" _ "${dump}")
set(base "${CMAKE_MATCH_1}")
string(REGEX MATCHALL "\\+base\\[ *[0-9]+\\]" ordinals "${CMAKE_MATCH_2}")
string(REGEX REPLACE "\\[ +" "[" ordinals "${ordinals}")
if(NOT base STREQUAL "1" OR NOT ordinals STREQUAL expected_ordinals)
  list(APPEND failures "expected the address table '${expected_ordinals}', got base '${base}' and '${ordinals}'")
endif()
string(REGEX MATCH "\\[Ordinal/Name Pointer\\] Table\n((\t\\[[^\n]*\n)*)" _ "${dump}")
string(REGEX MATCHALL "\\[ *[0-9]+\\] [^\n]+" names "${CMAKE_MATCH_1}")
string(REGEX REPLACE "\\[ +" "[" names "${names}")
list(SORT names)
list(SORT expected_names)
if(NOT names STREQUAL expected_names)
  list(APPEND failures "expected the export names to be exactly '${expected_names}', got '${names}'")
endif()

string(REGEX MATCHALL "DLL Name: [^\n]+" imports "${dump}")
if(NOT imports)
  list(APPEND failures "no imports found")
endif()
foreach(line IN LISTS imports)
  string(REGEX REPLACE "^DLL Name: *" "" name "${line}")
  string(STRIP "${name}" name)
  string(TOLOWER "${name}" lower)
  if(NOT lower IN_LIST allowed AND NOT lower MATCHES "^api-ms-win-[a-z0-9-]+\\.dll$")
    list(APPEND failures "imports ${name}, which is not a system DLL")
  endif()
endforeach()

# The version resource's strings are UTF-16: its OriginalFilename value is
# the DLL's name.
get_filename_component(own_name "${DLL}" NAME)
file(STRINGS "${DLL}" resource_strings ENCODING UTF-16LE REGEX "^[A-Za-z_.0-9]+$")
list(FIND resource_strings "OriginalFilename" at)
if(at EQUAL -1)
  list(APPEND failures "no version resource (no OriginalFilename)")
else()
  math(EXPR at "${at} + 1")
  list(GET resource_strings ${at} original)
  if(NOT original STREQUAL own_name)
    list(APPEND failures "the version resource names ${original}, not ${own_name}")
  endif()
endif()

if(failures)
  list(JOIN failures "\n  " text)
  message(FATAL_ERROR "${DLL}:\n  ${text}")
endif()
message(STATUS "${DLL}: ${FORMAT}, exports ${names}, ${imports}")
