#include "digest/x86_cpuid.h"

#if (defined(__GNUC__) || defined(__clang__)) && (defined(__i386__) || defined(__x86_64__))
#include <cpuid.h>
#define MACHPRINT_HAVE_X86_CPUID 1
#endif

namespace machprint {

X86Features ReadX86Features() noexcept {
  X86Features features;
#if MACHPRINT_HAVE_X86_CPUID
  unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
  // __get_cpuid checks that leaf 1 exists (and, on 32-bit x86, that the
  // processor has CPUID at all).
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) != 0) {
    features.sse2 = (edx & bit_SSE2) != 0;
    features.aesNi = features.sse2 && (ecx & bit_AES) != 0;
  }
#endif
  return features;
}

}  // namespace machprint
