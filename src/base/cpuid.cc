/*
 * Runs CPUID through the compiler's intrinsic, picked by the preprocessor, and lets CachedCpuid
 * answer repeated leaves from a fixed table in front of another reader.
 */
#include "base/cpuid.h"

#if defined(_MSC_VER) && (defined(_M_IX86) || defined(_M_X64))
#include <intrin.h>
#define MACHPRINT_CPUID_MSVC 1
#elif (defined(__GNUC__) || defined(__clang__)) && (defined(__i386__) || defined(__x86_64__))
#include <cpuid.h>
#define MACHPRINT_CPUID_GNU 1
#endif

namespace machprint {

CpuidRegisters Cpuid(std::uint32_t leaf) noexcept {
  CpuidRegisters r;
#if defined(MACHPRINT_CPUID_MSVC)
  int regs[4] = {0, 0, 0, 0};
  // The cast keeps the bits of a leaf such as 0x80000000, which becomes a negative int. The
  // intrinsic fills regs in the order EAX, EBX, ECX, EDX.
  __cpuidex(regs, static_cast<int>(leaf), 0);
  r.eax = static_cast<std::uint32_t>(regs[0]);
  r.ebx = static_cast<std::uint32_t>(regs[1]);
  r.ecx = static_cast<std::uint32_t>(regs[2]);
  r.edx = static_cast<std::uint32_t>(regs[3]);
#elif defined(MACHPRINT_CPUID_GNU)
  // __cpuid_count issues the instruction as asked; __get_cpuid would refuse
  // leaves above the reported maximum, which the hypervisor range always is.
  unsigned int a = 0, b = 0, c = 0, d = 0;
  __cpuid_count(leaf, 0, a, b, c, d);
  r.eax = a;
  r.ebx = b;
  r.ecx = c;
  r.edx = d;
#else
  (void)leaf;
#endif
  return r;
}

CpuidRegisters CachedCpuid::Read(std::uint32_t leaf) const {
  for (int i = 0; i < used_; ++i) {
    if (slots_[i].leaf == leaf) return slots_[i].registers;
  }
  const CpuidRegisters registers = inner_.Read(leaf);
  // Nothing is evicted: once kSlots leaves are stored, a further leaf is still answered but goes
  // to inner_ on every call.
  if (used_ < kSlots) slots_[used_++] = Slot{leaf, registers};
  return registers;
}

}  // namespace machprint
