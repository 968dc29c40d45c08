#include "base/processor_id.h"

#if defined(_MSC_VER) && (defined(_M_IX86) || defined(_M_X64))
#include <intrin.h>
#define MACHPRINT_CPUID_MSVC 1
#elif (defined(__GNUC__) || defined(__clang__)) && (defined(__i386__) || defined(__x86_64__))
#include <cpuid.h>
#define MACHPRINT_CPUID_GNU 1
#elif (defined(__GNUC__) || defined(__clang__)) && defined(__aarch64__) && defined(__linux__)
#include <asm/hwcap.h>
#include <sys/auxv.h>
#define MACHPRINT_HWCAP_ARM64 1
#endif

namespace machprint {

CpuidRegisters Cpuid(std::uint32_t leaf) noexcept {
  CpuidRegisters registers;
#if defined(MACHPRINT_CPUID_MSVC)
  int words[4] = {0, 0, 0, 0};
  __cpuidex(words, static_cast<int>(leaf), 0);
  registers.eax = static_cast<std::uint32_t>(words[0]);
  registers.ebx = static_cast<std::uint32_t>(words[1]);
  registers.ecx = static_cast<std::uint32_t>(words[2]);
  registers.edx = static_cast<std::uint32_t>(words[3]);
#elif defined(MACHPRINT_CPUID_GNU)
  // __cpuid_count issues the instruction as asked; __get_cpuid would refuse
  // leaves above the reported maximum, which the hypervisor range always is.
  unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
  __cpuid_count(leaf, 0, eax, ebx, ecx, edx);
  registers.eax = eax;
  registers.ebx = ebx;
  registers.ecx = ecx;
  registers.edx = edx;
#else
  (void)leaf;
#endif
  return registers;
}

ProcessorFeatures ReadProcessorFeatures() noexcept {
  ProcessorFeatures features;
#if defined(MACHPRINT_CPUID_GNU)
  // __get_cpuid_max answers 0 when the processor has no CPUID (a 32-bit
  // processor before the Pentium) and the highest standard leaf otherwise.
  if (__get_cpuid_max(0, nullptr) >= 1) {
    const CpuidRegisters leaf1 = Cpuid(1);
    features.sse2 = (leaf1.edx & bit_SSE2) != 0;
    features.aesNi = features.sse2 && (leaf1.ecx & bit_AES) != 0;
  }
#elif defined(MACHPRINT_HWCAP_ARM64)
  features.armAes = (getauxval(AT_HWCAP) & HWCAP_AES) != 0;
#endif
  return features;
}

CpuidRegisters CachedCpuid::Read(std::uint32_t leaf) const {
  for (int i = 0; i < used_; ++i) {
    if (slots_[i].leaf == leaf) return slots_[i].registers;
  }
  const CpuidRegisters registers = inner_.Read(leaf);
  if (used_ < kSlots) slots_[used_++] = Slot{leaf, registers};
  return registers;
}

}  // namespace machprint
