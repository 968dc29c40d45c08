# 64-bit Windows (mingw-w64 x86-64). Test executables run under 64-bit Wine
# (MachprintTestRunner.cmake).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(MACHPRINT_TRIPLE x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/cross-common.cmake)
