#ifndef MACHPRINT_BASE_PROCESSOR_ID_H_
#define MACHPRINT_BASE_PROCESSOR_ID_H_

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
// registers are zero. The one place in the tree that issues the instruction.
CpuidRegisters Cpuid(std::uint32_t leaf) noexcept;

// The instruction-set extensions the digest chooses its AES routine by, as
// the processor the calling thread runs on reports them: on x86, CPUID leaf
// 1 once the processor is known to have CPUID and that leaf; on 64-bit ARM
// Linux, the kernel's HWCAP_AES. Every flag is false elsewhere, and on
// compilers other than GCC and Clang.
//
// Example:
//   if (ReadProcessorFeatures().aesNi) EncryptWithAesNi(...);
struct ProcessorFeatures {
  bool sse2 = false;
  bool aesNi = false;   // implies sse2
  bool armAes = false;  // AESE/AESMC (ARMv8 Cryptography Extensions)
};

ProcessorFeatures ReadProcessorFeatures() noexcept;

// The one seam for CPUID: the platform hands one out (Platform::Cpu), the
// virtual-machine probe and the host facts read through it, and tests give
// recorded leaf dumps.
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

// Reads each leaf through another reader once and answers it from memory
// afterwards, for as long as it lives (one GetHwid call). Under a hypervisor
// every CPUID traps, and the probe and the host facts ask for leaves 0 and 1
// both. The leaves they keep (the highest leaf, the vendor, the processor
// signature, the hypervisor bit and leaves) are the same on every processor
// of a machine, so reading them once changes no answer. Allocates nothing;
// leaves beyond its few slots are read through every time.
class CachedCpuid final : public CpuidReader {
 public:
  explicit CachedCpuid(const CpuidReader& inner) noexcept : inner_(inner) {}
  CachedCpuid(const CachedCpuid&) = delete;
  CachedCpuid& operator=(const CachedCpuid&) = delete;

  CpuidRegisters Read(std::uint32_t leaf) const override;

 private:
  struct Slot {
    std::uint32_t leaf = 0;
    CpuidRegisters registers;
  };
  static constexpr int kSlots = 8;

  const CpuidReader& inner_;
  mutable Slot slots_[kSlots];
  mutable int used_ = 0;
};

}  // namespace machprint

#endif  // MACHPRINT_BASE_PROCESSOR_ID_H_
