#ifndef MACHPRINT_BASE_CPUID_H_
#define MACHPRINT_BASE_CPUID_H_

#include <cstdint>

namespace machprint {

// The four result registers of one CPUID execution.
struct CpuidRegisters {
  std::uint32_t eax = 0;
  std::uint32_t ebx = 0;
  std::uint32_t ecx = 0;
  std::uint32_t edx = 0;
};

// Executes CPUID with EAX = leaf and ECX = 0 on the current processor, without
// checking the highest supported leaf first (callers decide what an
// unsupported leaf means). On builds for processors without CPUID all four
// registers are zero. The one place in the tree that issues the instruction,
// apart from the digest's choice of AES routine (digest/x86_cpuid.cc), which
// reads leaf 1 itself because the digest depends on nothing else.
CpuidRegisters Cpuid(std::uint32_t leaf) noexcept;

// Seam for code that interprets CPUID output, so it can run against recorded
// leaf dumps in tests.
class CpuidReader {
 public:
  virtual ~CpuidReader() = default;
  virtual CpuidRegisters Read(std::uint32_t leaf) const = 0;
};

// Reads the processor the calling thread runs on.
class ProcessorCpuid final : public CpuidReader {
 public:
  CpuidRegisters Read(std::uint32_t leaf) const override { return Cpuid(leaf); }
};

}  // namespace machprint

#endif  // MACHPRINT_BASE_CPUID_H_
