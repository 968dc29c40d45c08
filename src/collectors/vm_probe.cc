#include "collectors/vm_probe.h"

#include <cstring>

#include "base/little_endian.h"

namespace machprint {
namespace {

// CPUID 0x40000003 EBX bit 0 in Microsoft's Hyper-V hypervisor interface
// documentation (TLFS, partition privilege mask): the partition may create
// partitions, i.e. it is the root.
constexpr std::uint32_t kHyperVCreatePartitions = 1U << 0;

}  // namespace

std::uint8_t VmProbe(const CpuidReader& cpuid) {
  // Leaf 1 exists on every processor with CPUID; a zero highest leaf means
  // there is no CPUID answer to trust (non-x86 builds read all zeros).
  if (cpuid.Read(kCpuidBasicLeaf).eax < kCpuidFeatureLeaf) return kVmNone;
  if ((cpuid.Read(kCpuidFeatureLeaf).ecx & kHypervisorPresentBit) == 0) return kVmNone;

  const CpuidRegisters vendor = cpuid.Read(kCpuidHypervisorLeaf);
  std::uint8_t signature[12];
  StoreLe32(signature, vendor.ebx);
  StoreLe32(signature + 4, vendor.ecx);
  StoreLe32(signature + 8, vendor.edx);

  std::uint8_t code = kVmUnknownHypervisor;
  for (const VmVendor& known : kVmVendors) {
    if (std::memcmp(signature, known.signature, sizeof signature) == 0) {
      code = known.code;
      break;
    }
  }

  if (code == kVmHyperV && vendor.eax >= kCpuidHyperVFeatureLeaf &&
      (cpuid.Read(kCpuidHyperVFeatureLeaf).ebx & kHyperVCreatePartitions) != 0) {
    return kVmNone;  // the root partition runs on the physical machine
  }
  return code;
}

}  // namespace machprint
