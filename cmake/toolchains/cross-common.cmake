# Shared by the cross toolchain files, which set CMAKE_SYSTEM_NAME,
# CMAKE_SYSTEM_PROCESSOR and MACHPRINT_TRIPLE first: Debian's cross
# compilers, and the target's headers and libraries from /usr/<triple> alone.
# Programs are static, so that no loader, library or compiler runtime of the
# target has to travel along (or be installed for an emulator). On Windows
# the posix thread model compilers (std::thread and std::mutex work), and the
# runtimes are linked statically into the DLLs as well.
if(CMAKE_SYSTEM_NAME STREQUAL "Windows")
  set(_suffix -posix)
  set(CMAKE_RC_COMPILER ${MACHPRINT_TRIPLE}-windres)
  set(CMAKE_DLLTOOL ${MACHPRINT_TRIPLE}-dlltool)
  set(CMAKE_OBJDUMP ${MACHPRINT_TRIPLE}-objdump)
  set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
  set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
else()
  set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
endif()
set(CMAKE_C_COMPILER ${MACHPRINT_TRIPLE}-gcc${_suffix})
set(CMAKE_CXX_COMPILER ${MACHPRINT_TRIPLE}-g++${_suffix})
set(CMAKE_FIND_ROOT_PATH /usr/${MACHPRINT_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
