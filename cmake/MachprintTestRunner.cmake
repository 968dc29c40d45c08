# How this build's test programs run, decided once per configuration:
# natively; static 32-bit Linux directly where the kernel runs 32-bit x86
# programs itself (MACHPRINT_NATIVE_I386, found out once by
# scripts/kernel-runs-i386 unless given), otherwise under qemu-i386; static
# ARM64 Linux under qemu-aarch64 -cpu max (every ARMv8 extension) unless the
# host is ARM64; Windows under Wine in a prefix of the build's own, 32-bit
# Wine only where the kernel runs 32-bit x86 programs itself.
#
# Sets CMAKE_CROSSCOMPILING_EMULATOR, MACHPRINT_TESTS_RUN, and under Wine
# MACHPRINT_RUN_UNDER_WINE and MACHPRINT_WINEPREFIX. Where the test programs
# cannot run (they are then built only when named), MACHPRINT_TESTS_NOT_RUN
# says why (scripts/test reports it).
set(_not_run "")
set(MACHPRINT_RUN_UNDER_WINE OFF)
set(_i386 OFF)
if(CMAKE_SIZEOF_VOID_P EQUAL 4 AND CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86|i[3-6]86)$")
  set(_i386 ON)
endif()

if(_i386 AND NOT DEFINED MACHPRINT_NATIVE_I386)
  execute_process(COMMAND ${PROJECT_SOURCE_DIR}/scripts/kernel-runs-i386
    RESULT_VARIABLE _probe OUTPUT_VARIABLE _why OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(_probe EQUAL 0)
    set(_native ON)
    message(STATUS "32-bit x86 programs: run by the kernel itself")
  else()
    set(_native OFF)
    message(STATUS "32-bit x86 programs: not known to be run by the kernel itself (${_why})")
  endif()
  set(MACHPRINT_NATIVE_I386 ${_native} CACHE BOOL
      "The kernel itself runs 32-bit x86 programs (found out by scripts/kernel-runs-i386)")
  set(MACHPRINT_NATIVE_I386_WHY_NOT "${_why}" CACHE INTERNAL "What scripts/kernel-runs-i386 said")
endif()

if(WIN32 AND CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(MACHPRINT_RUN_UNDER_WINE ON)
  set(_wine /usr/lib/wine/wine64 win64)
elseif(WIN32 AND _i386)
  # The 32-bit loader comes with wine32:i386; without it the wine script
  # would fall back to the 64-bit loader, which cannot run these programs.
  if(NOT MACHPRINT_NATIVE_I386 AND MACHPRINT_NATIVE_I386_WHY_NOT)
    set(_not_run "the kernel is not known to run 32-bit x86 programs itself: ${MACHPRINT_NATIVE_I386_WHY_NOT}")
  elseif(NOT MACHPRINT_NATIVE_I386)
    set(_not_run "MACHPRINT_NATIVE_I386 is OFF: the kernel is taken not to run 32-bit x86 programs itself")
  elseif(NOT EXISTS /usr/lib/wine/wine)
    set(_not_run "32-bit Wine is not installed (/usr/lib/wine/wine, package wine32:i386)")
  else()
    set(MACHPRINT_RUN_UNDER_WINE ON)
    set(_wine /usr/lib/wine/wine win32)
  endif()
elseif(CMAKE_CROSSCOMPILING AND _i386 AND MACHPRINT_NATIVE_I386)
  set(CMAKE_CROSSCOMPILING_EMULATOR "")
elseif(CMAKE_CROSSCOMPILING AND _i386)
  set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/qemu-i386)
elseif(CMAKE_CROSSCOMPILING AND CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  if(CMAKE_HOST_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
    set(CMAKE_CROSSCOMPILING_EMULATOR "")
  elseif(EXISTS /usr/bin/qemu-aarch64)
    set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/qemu-aarch64 -cpu max)
  else()
    set(_not_run "qemu-aarch64 is not installed (package qemu-user)")
  endif()
elseif(CMAKE_CROSSCOMPILING AND NOT CMAKE_CROSSCOMPILING_EMULATOR)
  set(_not_run "no way to run ${CMAKE_SYSTEM_NAME} ${CMAKE_SYSTEM_PROCESSOR} programs here")
endif()

if(MACHPRINT_RUN_UNDER_WINE)
  # Every Wine start costs time: tests are one ctest entry per executable.
  set(MACHPRINT_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix)
  list(GET _wine 0 _loader)
  list(GET _wine 1 _arch)
  set(CMAKE_CROSSCOMPILING_EMULATOR
      ${CMAKE_COMMAND} -E env WINEPREFIX=${MACHPRINT_WINEPREFIX} WINEARCH=${_arch} WINEDEBUG=-all ${_loader})
endif()

set(MACHPRINT_TESTS_RUN ON)
if(_not_run)
  set(MACHPRINT_TESTS_RUN OFF)
  message(STATUS "Test programs are not run, nor built unless named: ${_not_run}")
endif()
set(MACHPRINT_TESTS_NOT_RUN "${_not_run}" CACHE INTERNAL "Why the test programs do not run in this build")
