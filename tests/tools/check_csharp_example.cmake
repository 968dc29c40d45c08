# ctest script: runs the C# example (compiled with Mono's mcs; its
# PrintHwid.exe.config maps machprint.dll to libmachprint.so.1) and the
# tool, and checks that the example prints the identifier and status pair
# the tool prints and unmasks the pair to the tool's indicator.
#   cmake -DMONO=<mono> -DEXAMPLE=<PrintHwid.exe> -DTOOL=<machprint> -DPOSITIONS=<a,b,c,d,e,f>
#         -P check_csharp_example.cmake
set(script_name check_csharp_example)
include(${CMAKE_CURRENT_LIST_DIR}/../script_run.cmake)
run(${TOOL} --json)
string(JSON id GET "${run_output}" id)
string(JSON status GET "${run_output}" status)
string(JSON indicator GET "${run_output}" indicator)
set(indicated yes)
if(indicator EQUAL 0)
  set(indicated no)
endif()
run(${MONO} ${EXAMPLE} --positions ${POSITIONS})
set(expected "id     ${id}\nstatus ${status}\nvirtual machine indicated: ${indicated} (indicator ${indicator})\n")
if(NOT run_output STREQUAL expected)
  message(FATAL_ERROR "the C# example printed:\n${run_output}\nthe tool's result:\n${expected}")
endif()
message(STATUS "the C# example printed the tool's identifier ${id}, status ${status}, indicator ${indicator}")
