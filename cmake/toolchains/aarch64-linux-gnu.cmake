# Static 64-bit ARM Linux binaries (Debian's g++-aarch64-linux-gnu). On an x86
# host they run under qemu-aarch64 user-mode emulation
# (MachprintTestRunner.cmake).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(MACHPRINT_TRIPLE aarch64-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/cross-common.cmake)
