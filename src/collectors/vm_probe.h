#ifndef MACHPRINT_COLLECTORS_VM_PROBE_H_
#define MACHPRINT_COLLECTORS_VM_PROBE_H_

#include <cstdint>

#include "base/processor_id.h"

namespace machprint {

// Indicator bytes of the virtual-machine probe. The byte enters the record
// (status copy) and is returned to the caller in status byte 1, so these
// values are part of the identifier format: never renumber them.
//
//   code  meaning                      vendor signature (CPUID 0x40000000 EBX ECX EDX)
//   ----  ---------------------------  ------------------------------------------------
//   0x00  no virtual machine           hypervisor bit clear, or a Hyper-V root partition
//   0x01  unknown hypervisor           hypervisor bit set, signature unknown or empty
//   0x02  KVM                          "KVMKVMKVM\0\0\0"
//   0x03  VMware                       "VMwareVMware"
//   0x04  Hyper-V guest                "Microsoft Hv" (no CreatePartitions privilege)
//   0x05  Xen                          "XenVMMXenVMM"
//   0x06  VirtualBox                   "VBoxVBoxVBox"
//   0x07  QEMU TCG                     "TCGTCGTCGTCG"
//   0x08  Parallels                    " lrpepyh  vr", "prl hyperv  "
//   0x09  bhyve                        "bhyve bhyve ", "BHyVE BHyVE "
//   0x0A  ACRN                         "ACRNACRNACRN"
inline constexpr std::uint8_t kVmNone = 0x00;
inline constexpr std::uint8_t kVmUnknownHypervisor = 0x01;
inline constexpr std::uint8_t kVmKvm = 0x02;
inline constexpr std::uint8_t kVmVmware = 0x03;
inline constexpr std::uint8_t kVmHyperV = 0x04;
inline constexpr std::uint8_t kVmXen = 0x05;
inline constexpr std::uint8_t kVmVirtualBox = 0x06;
inline constexpr std::uint8_t kVmQemuTcg = 0x07;
inline constexpr std::uint8_t kVmParallels = 0x08;
inline constexpr std::uint8_t kVmBhyve = 0x09;
inline constexpr std::uint8_t kVmAcrn = 0x0A;

// The hypervisor an indicator byte names, for people ("KVM", "bhyve", ...);
// "an unknown hypervisor" for 0x01 and for codes this build does not know,
// "no virtual machine" for 0x00.
constexpr const char* HypervisorName(std::uint8_t code) noexcept {
  switch (code) {
    case kVmNone: return "no virtual machine";
    case kVmKvm: return "KVM";
    case kVmVmware: return "VMware";
    case kVmHyperV: return "Hyper-V";
    case kVmXen: return "Xen";
    case kVmVirtualBox: return "VirtualBox";
    case kVmQemuTcg: return "QEMU TCG";
    case kVmParallels: return "Parallels";
    case kVmBhyve: return "bhyve";
    case kVmAcrn: return "ACRN";
    default: return "an unknown hypervisor";
  }
}

// A hypervisor's vendor signature in CPUID 0x40000000 and its code.
struct VmVendor {
  char signature[13];  // 12 bytes as EBX, ECX, EDX spell them, plus a terminator
  std::uint8_t code;
};

// Signatures as the hypervisors publish them, in the order they are matched.
inline constexpr VmVendor kVmVendors[] = {
    {"KVMKVMKVM\0\0\0", kVmKvm},    {"VMwareVMware", kVmVmware},     {"Microsoft Hv", kVmHyperV},
    {"XenVMMXenVMM", kVmXen},       {"VBoxVBoxVBox", kVmVirtualBox}, {"TCGTCGTCGTCG", kVmQemuTcg},
    {" lrpepyh  vr", kVmParallels}, {"prl hyperv  ", kVmParallels},  {"bhyve bhyve ", kVmBhyve},
    {"BHyVE BHyVE ", kVmBhyve},     {"ACRNACRNACRN", kVmAcrn},
};

// The CPUID leaves the probe reads.
inline constexpr std::uint32_t kCpuidBasicLeaf = 0x00000000;          // EAX: highest basic leaf
inline constexpr std::uint32_t kCpuidFeatureLeaf = 0x00000001;        // ECX bit 31: hypervisor present
inline constexpr std::uint32_t kCpuidHypervisorLeaf = 0x40000000;     // EAX: highest hypervisor leaf; vendor
inline constexpr std::uint32_t kCpuidHyperVFeatureLeaf = 0x40000003;  // EBX bit 0: CreatePartitions

// The hypervisor-present bit that hypervisors set in CPUID.1:ECX (bit 31 is
// reserved as zero on physical processors; Intel SDM vol. 2A, CPUID, table
// "Feature Information Returned in the ECX Register").
inline constexpr std::uint32_t kHypervisorPresentBit = 1U << 31;

// Decides from CPUID alone whether the calling code runs in a virtual machine
// and names the hypervisor by its vendor signature. Deterministic and
// stateless: the same processor answers give the same byte on every call and
// thread. A Windows root partition (Hyper-V's own management OS, which has the
// CreatePartitions privilege) is the physical machine and yields 0. Where
// CPUID does not exist the wrapper returns zeros, so the answer is 0.
std::uint8_t VmProbe(const CpuidReader& cpuid);

}  // namespace machprint

#endif  // MACHPRINT_COLLECTORS_VM_PROBE_H_
