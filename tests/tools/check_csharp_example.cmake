# Runs the C# example (compiled with Mono's mcs; its PrintHwid.exe.config maps
# machprint.dll to libmachprint.so.1) and the tool, and checks that the
# example prints the identifier and status pair the tool prints and unmasks
# the pair to the tool's indicator.
#   cmake -DMONO=<mono> -DEXAMPLE=<PrintHwid.exe> -DTOOL=<machprint> -DPOSITIONS=<a,b,c,d,e,f>
#         -P check_csharp_example.cmake
cmake_minimum_required(VERSION 3.25)

foreach(var MONO EXAMPLE TOOL POSITIONS)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "check_csharp_example.cmake: -D${var}=... is required")
  endif()
endforeach()

execute_process(COMMAND ${TOOL} --json
  OUTPUT_VARIABLE json ERROR_VARIABLE errors RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "machprint --json failed (${result}): ${errors}")
endif()
string(JSON id GET "${json}" id)
string(JSON status GET "${json}" status)
string(JSON indicator GET "${json}" indicator)
if(indicator EQUAL 0)
  set(indicated no)
else()
  set(indicated yes)
endif()

execute_process(COMMAND ${MONO} ${EXAMPLE} --positions ${POSITIONS}
  OUTPUT_VARIABLE output ERROR_VARIABLE errors RESULT_VARIABLE result)
set(expected "id     ${id}\nstatus ${status}\nvirtual machine indicated: ${indicated} (indicator ${indicator})\n")
if(NOT result EQUAL 0 OR NOT output STREQUAL expected)
  message(FATAL_ERROR "the C# example (exit ${result}) printed:\n${output}${errors}\nthe tool's result:\n${expected}")
endif()
message(STATUS "the C# example printed the tool's identifier ${id}, status ${status}, indicator ${indicator}")
