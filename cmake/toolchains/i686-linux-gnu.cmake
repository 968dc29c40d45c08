# Static 32-bit Linux binaries. They run natively where the kernel runs 32-bit
# x86 programs itself, otherwise under qemu-i386 user-mode emulation
# (MachprintTestRunner.cmake decides).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(MACHPRINT_TRIPLE i686-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/cross-common.cmake)
