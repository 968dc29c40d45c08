# The shipping configuration: 32-bit Windows (mingw-w64 i686). Test
# executables run under 32-bit Wine where the kernel runs 32-bit x86 programs
# itself (MachprintTestRunner.cmake decides); elsewhere this configuration is
# built and inspected, not run.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)
set(MACHPRINT_TRIPLE i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/cross-common.cmake)
