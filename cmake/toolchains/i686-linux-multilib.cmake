# 32-bit x86 Linux programs from the host's own compiler (-m32, Debian
# g++-multilib), linked against Debian's i386 multiarch libraries in
# /usr/lib/i386-linux-gnu, for kernels that run 32-bit programs themselves:
# they run natively, with no emulator. The bench-i686 preset takes Google
# Benchmark, BearSSL and OpenSSL from libbenchmark-dev:i386,
# libbearssl-dev:i386 and libssl-dev:i386 this way.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_COMPILER gcc)
set(CMAKE_CXX_COMPILER g++)
set(CMAKE_C_FLAGS_INIT "-m32")
set(CMAKE_CXX_FLAGS_INIT "-m32")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-m32")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-m32")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-m32")
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)
# Only the i386 libraries: the host's x86-64 ones (which pkg-config would
# report first) cannot be linked into 32-bit programs.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/i386-linux-gnu/pkgconfig:/usr/share/pkgconfig)
set(CMAKE_IGNORE_PATH /usr/lib/x86_64-linux-gnu /lib/x86_64-linux-gnu)
