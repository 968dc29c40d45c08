# How this build's test programs run, decided once per configuration:
#
#   native Linux builds      directly
#   static 32-bit Linux      directly where the kernel runs 32-bit x86 programs
#                            itself, otherwise under qemu-i386
#   static 64-bit ARM Linux  directly on an ARM64 host, otherwise under
#                            qemu-aarch64 (-cpu max: every ARMv8 extension,
#                            the Cryptography Extensions included)
#   Windows x86-64           under 64-bit Wine (wine64)
#   Windows i686             under 32-bit Wine (the wine loader, WINEARCH=win32)
#                            where the kernel runs 32-bit x86 programs itself
#                            and 32-bit Wine is installed; otherwise built and
#                            inspected, not run
#
# Sets CMAKE_CROSSCOMPILING_EMULATOR; MACHPRINT_TESTS_RUN (the test programs
# can run here); under Wine MACHPRINT_RUN_UNDER_WINE and MACHPRINT_WINEPREFIX,
# the build's own prefix. Where the test programs cannot run, the internal
# cache entry MACHPRINT_TESTS_NOT_RUN says why (scripts/test reports it).
#
# MACHPRINT_NATIVE_I386 (cache, 32-bit x86 targets only): whether the kernel
# itself runs 32-bit x86 programs. When not given it is found out once with
# scripts/kernel-runs-i386 and kept; -DMACHPRINT_NATIVE_I386=OFF forces the
# emulator (linux-i686) or leaves the programs unrun (win32).

set(_machprint_not_run "")
set(MACHPRINT_RUN_UNDER_WINE OFF)
set(_machprint_i386 OFF)
if(CMAKE_SIZEOF_VOID_P EQUAL 4 AND CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86|i[3-6]86)$")
  set(_machprint_i386 ON)
endif()

if(_machprint_i386 AND NOT DEFINED MACHPRINT_NATIVE_I386)
  execute_process(COMMAND ${PROJECT_SOURCE_DIR}/scripts/kernel-runs-i386
    RESULT_VARIABLE _machprint_probe OUTPUT_VARIABLE _machprint_why OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(_machprint_probe EQUAL 0)
    set(_machprint_native ON)
    message(STATUS "32-bit x86 programs: run by the kernel itself")
  else()
    set(_machprint_native OFF)
    message(STATUS "32-bit x86 programs: not known to be run by the kernel itself (${_machprint_why})")
  endif()
  set(MACHPRINT_NATIVE_I386 ${_machprint_native} CACHE BOOL
      "The kernel itself runs 32-bit x86 programs (found out by scripts/kernel-runs-i386)")
  set(MACHPRINT_NATIVE_I386_WHY_NOT "${_machprint_why}" CACHE INTERNAL "What scripts/kernel-runs-i386 said")
endif()

set(MACHPRINT_TESTS_RUN ON)
if(WIN32 AND CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(MACHPRINT_RUN_UNDER_WINE ON)
  set(_machprint_wine_loader /usr/lib/wine/wine64)
  set(_machprint_wine_arch win64)
elseif(WIN32 AND _machprint_i386)
  # The 32-bit loader comes with wine32:i386; without it the wine script
  # would fall back to the 64-bit loader, which cannot run these programs.
  if(NOT MACHPRINT_NATIVE_I386 AND MACHPRINT_NATIVE_I386_WHY_NOT)
    set(_machprint_not_run "the kernel is not known to run 32-bit x86 programs itself: ${MACHPRINT_NATIVE_I386_WHY_NOT}")
  elseif(NOT MACHPRINT_NATIVE_I386)
    set(_machprint_not_run "MACHPRINT_NATIVE_I386 is OFF: the kernel is taken not to run 32-bit x86 programs itself")
  elseif(NOT EXISTS /usr/lib/wine/wine)
    set(_machprint_not_run "32-bit Wine is not installed (/usr/lib/wine/wine, package wine32:i386)")
  else()
    set(MACHPRINT_RUN_UNDER_WINE ON)
    set(_machprint_wine_loader /usr/lib/wine/wine)
    set(_machprint_wine_arch win32)
  endif()
elseif(CMAKE_CROSSCOMPILING AND _machprint_i386)
  if(MACHPRINT_NATIVE_I386)
    set(CMAKE_CROSSCOMPILING_EMULATOR "")
  else()
    set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/qemu-i386)
  endif()
elseif(CMAKE_CROSSCOMPILING AND CMAKE_SYSTEM_NAME STREQUAL "Linux" AND CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  if(CMAKE_HOST_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
    set(CMAKE_CROSSCOMPILING_EMULATOR "")
  elseif(EXISTS /usr/bin/qemu-aarch64)
    set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/qemu-aarch64 -cpu max)
  else()
    set(_machprint_not_run "qemu-aarch64 is not installed (package qemu-user)")
  endif()
elseif(CMAKE_CROSSCOMPILING AND NOT CMAKE_CROSSCOMPILING_EMULATOR)
  set(_machprint_not_run "no way to run ${CMAKE_SYSTEM_NAME} ${CMAKE_SYSTEM_PROCESSOR} programs here")
endif()

if(MACHPRINT_RUN_UNDER_WINE)
  # Every Wine start costs time: tests are one ctest entry per executable.
  set(MACHPRINT_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix)
  set(CMAKE_CROSSCOMPILING_EMULATOR
      ${CMAKE_COMMAND} -E env WINEPREFIX=${MACHPRINT_WINEPREFIX} WINEARCH=${_machprint_wine_arch}
      WINEDEBUG=-all ${_machprint_wine_loader})
elseif(WIN32 AND NOT _machprint_not_run)
  set(_machprint_not_run "no way to run ${CMAKE_SYSTEM_PROCESSOR} Windows programs here")
endif()

if(_machprint_not_run)
  set(MACHPRINT_TESTS_RUN OFF)
  message(STATUS "Test programs are not run, nor built unless named: ${_machprint_not_run}")
endif()
set(MACHPRINT_TESTS_NOT_RUN "${_machprint_not_run}" CACHE INTERNAL "Why the test programs do not run in this build")
