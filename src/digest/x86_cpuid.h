#ifndef MACHPRINT_DIGEST_X86_CPUID_H_
#define MACHPRINT_DIGEST_X86_CPUID_H_

#include <cstdint>

namespace machprint {

// The feature bits of CPUID leaf 1 that pick the block encryption routines,
// read here rather than through src/base because the digest depends on
// nothing else. False on processors other than x86 and x86-64, and on
// compilers other than GCC and Clang.
struct X86Features {
  bool sse2 = false;
  bool aesNi = false;
};

X86Features ReadX86Features() noexcept;

}  // namespace machprint

#endif  // MACHPRINT_DIGEST_X86_CPUID_H_
