#ifndef MACHPRINT_COLLECTORS_LINUX_ARM64_PROCESSOR_H_
#define MACHPRINT_COLLECTORS_LINUX_ARM64_PROCESSOR_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/processor_id.h"
#include "collectors/linux/file_system.h"

namespace machprint {

// ARM64 has no CPUID. Its processor facts (MIDR_EL1, REVIDR_EL1) and its
// world-readable virtual-machine evidence are presented through the CPUID
// seam, so that the host facts and the probe fill the record's two
// processor-identification fields and its indicator byte unchanged. The
// mapping is docs/FORMAT.md's (section 2, "On ARM64"):
//
//   leaf 0   EAX, EBX, ECX, EDX = the sorted distinct MIDR_EL1 values, the
//            four smallest, zero words after the last
//   leaf 1   EAX = REVIDR_EL1 of the lowest-numbered CPU that has one (0 when
//            none); ECX bit 31 set when the machine is a virtual machine
//   0x40000000  EAX = 0x40000000, EBX ECX EDX = the vendor signature of the
//            hypervisor found (empty when unknown)
//   any other leaf: zeros
class Arm64ProcessorFacts final : public CpuidReader {
 public:
  // Reads everything once, from `files` (a fixture tree or the live system).
  // `processorMidr`/`processorRevidr` are the MRS answers where the kernel
  // advertises HWCAP_CPUID on the live system; nothing otherwise.
  Arm64ProcessorFacts(const FileSystem& files, std::optional<std::uint64_t> processorMidr,
                      std::optional<std::uint64_t> processorRevidr);

  CpuidRegisters Read(std::uint32_t leaf) const override;

  const std::vector<std::uint32_t>& Midrs() const noexcept { return midrs_; }
  std::uint32_t Revidr() const noexcept { return revidr_; }
  std::uint8_t VmCode() const noexcept { return vmCode_; }

 private:
  std::vector<std::uint32_t> midrs_;
  std::uint32_t revidr_ = 0;
  std::uint8_t vmCode_ = 0;
};

// The MIDR_EL1 values of /proc/cpuinfo's "CPU implementer", "CPU variant",
// "CPU part" and "CPU revision" lines, one per processor block (architecture
// field 0xF, as every ARMv8 processor reports it).
std::vector<std::uint32_t> MidrsFromCpuinfo(const std::string& cpuinfo);

// The indicator code of the virtual-machine evidence under `files`:
// sys/hypervisor/type, the DMI system vendor and product name, a device-tree
// hypervisor node. 0 when there is none.
std::uint8_t Arm64VmCode(const FileSystem& files);

// Where this build runs on ARM64: the MRS answers for MIDR_EL1 and REVIDR_EL1
// when getauxval(AT_HWCAP) has HWCAP_CPUID; nothing elsewhere.
std::optional<std::uint64_t> Arm64ReadMidr() noexcept;
std::optional<std::uint64_t> Arm64ReadRevidr() noexcept;

}  // namespace machprint

#endif  // MACHPRINT_COLLECTORS_LINUX_ARM64_PROCESSOR_H_
