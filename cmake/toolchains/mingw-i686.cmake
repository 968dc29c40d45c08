# The shipping configuration: 32-bit Windows (mingw-w64 i686).
set(MINGW_TRIPLE i686-w64-mingw32)
set(CMAKE_SYSTEM_PROCESSOR x86)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
# Test executables run under 32-bit Wine where the kernel runs 32-bit x86
# programs itself (MachprintTestRunner.cmake decides); elsewhere this
# configuration is built and inspected, not run.
