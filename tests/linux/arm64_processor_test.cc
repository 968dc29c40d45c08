// The ARM64 processor identification and virtual-machine evidence
// (Arm64ProcessorFacts) over the ARM64 fixture trees and /proc/cpuinfo texts.
// The mapping is plain file reading, so these run on every build; on ARM64
// the Linux platform is also checked to use it.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/little_endian.h"
#include "collectors/collectors.h"
#include "collectors/linux/arm64_processor.h"
#include "collectors/linux/file_system.h"
#include "collectors/linux/linux_platform.h"
#include "collectors/vm_probe.h"
#include "record/machine_record.h"

namespace machprint {
namespace {

std::string FixtureRoot(const char* machine) { return std::string(MACHPRINT_FIXTURES_DIR) + "/" + machine; }

struct TreeCase {
  const char* tree;
  std::vector<std::uint32_t> midrs;
  std::uint32_t revidr;
  std::uint8_t vmCode;
};

const TreeCase kTrees[] = {
    {"arm64-server", {0x413fd0c1}, 0, kVmNone},                  // bare metal: ".metal"
    {"arm64-server-vm", {0x413fd0c1}, 0, kVmKvm},                // Nitro instance
    {"arm64-rpi4", {0x410fd083}, 0, kVmNone},                    // one MIDR, no REVIDR files
    {"arm64-big-little", {0x410fd034, 0x410fd082}, 0, kVmNone},  // from /proc/cpuinfo
    {"arm64-xen-guest", {0x410fd0c0}, 1, kVmXen},                // sys/hypervisor/type
    {"cloud-vm", {}, 0, kVmKvm},                                 // an x86 tree: DMI only
    {"laptop", {}, 0, kVmNone},
};

TEST(Arm64ProcessorFacts, FixtureTreesGiveTheirMidrsRevidrAndIndicator) {
  for (const TreeCase& c : kTrees) {
    SCOPED_TRACE(c.tree);
    const RootedFileSystem files(FixtureRoot(c.tree));
    const Arm64ProcessorFacts facts(files, std::nullopt, std::nullopt);
    EXPECT_EQ(facts.Midrs(), c.midrs);
    EXPECT_EQ(facts.Revidr(), c.revidr);
    EXPECT_EQ(facts.VmCode(), c.vmCode);
    // Through the CPUID seam: leaf 0 holds the MIDRs, leaf 1 EAX the REVIDR.
    const CpuidRegisters leaf0 = facts.Read(0);
    const std::uint32_t words[4] = {leaf0.eax, leaf0.ebx, leaf0.ecx, leaf0.edx};
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(words[i], i < c.midrs.size() ? c.midrs[i] : 0U) << i;
    EXPECT_EQ(facts.Read(1).eax, c.revidr);
    // The probe tells the hypervisor only where a MIDR is known (leaf 0 EAX
    // nonzero); the x86 trees have none.
    EXPECT_EQ(VmProbe(facts), c.midrs.empty() ? kVmNone : c.vmCode);
  }
}

TEST(Arm64ProcessorFacts, SysfsComesBeforeTheRegisterAndTheRegisterBeforeCpuinfo) {
  // The Pi tree has both MIDR files and a cpuinfo: the files win over an MRS answer.
  const RootedFileSystem pi(FixtureRoot("arm64-rpi4"));
  EXPECT_EQ(Arm64ProcessorFacts(pi, 0x414fd0c1, 7).Midrs(), std::vector<std::uint32_t>{0x410fd083});
  // No MIDR files: the MRS answer (and its REVIDR) win over /proc/cpuinfo.
  const RootedFileSystem bigLittle(FixtureRoot("arm64-big-little"));
  const Arm64ProcessorFacts fromRegister(bigLittle, 0x00000000414fd0c1ULL, 7);
  EXPECT_EQ(fromRegister.Midrs(), std::vector<std::uint32_t>{0x414fd0c1});
  EXPECT_EQ(fromRegister.Revidr(), 7U);
}

TEST(Arm64ProcessorFacts, CpuinfoFieldsMakeMidrs) {
  struct Case {
    const char* text;
    std::vector<std::uint32_t> midrs;
  };
  const Case cases[] = {
      {"processor\t: 0\nCPU implementer\t: 0x41\nCPU architecture: 8\nCPU variant\t: 0x3\nCPU part\t: 0xd0c\n"
       "CPU revision\t: 1\n",
       {0x413fd0c1}},
      // Two kinds, listed big first, duplicates dropped, sorted.
      {"processor : 0\nCPU implementer : 0x41\nCPU variant : 0x0\nCPU part : 0xd08\nCPU revision : 2\n\n"
       "processor : 1\nCPU implementer : 0x41\nCPU variant : 0x0\nCPU part : 0xd08\nCPU revision : 2\n\n"
       "processor : 2\nCPU implementer : 0x41\nCPU variant : 0x0\nCPU part : 0xd03\nCPU revision : 4\n",
       {0x410fd034, 0x410fd082}},
      // Ampere (implementer 0xc0) in capitals.
      {"processor : 0\nCPU implementer : 0xC0\nCPU variant : 0x1\nCPU part : 0xAC3\nCPU revision : 0\n", {0xc01fac30}},
      // A field missing, out of range or not a number: no MIDR for that block.
      {"processor : 0\nCPU implementer : 0x41\nCPU variant : 0x0\nCPU part : 0xd08\n", {}},
      {"processor : 0\nCPU implementer : 0x141\nCPU variant : 0x0\nCPU part : 0xd08\nCPU revision : 3\n", {}},
      {"processor : 0\nCPU implementer : 0x41\nCPU variant : x\nCPU part : 0xd08\nCPU revision : 3\n", {}},
      // An x86 cpuinfo.
      {"processor\t: 0\nvendor_id\t: GenuineIntel\ncpu family\t: 6\n", {}},
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(MidrsFromCpuinfo(c.text), c.midrs);
  }
}

#if defined(__aarch64__)
// On ARM64 the Linux platform's processor facts are the tree's, and the host
// facts store them in the record's two processor-identification fields.
TEST(Arm64ProcessorFacts, LinuxPlatformFillsTheRecordFromTheTree) {
  LinuxPlatform platform(FixtureRoot("arm64-big-little"));
  MachineRecord record{};
  CollectHostFacts(platform.Host(), platform.Cpu(), record);
  EXPECT_EQ(LoadLe32(record.at(kCpuidLeaf0Offset)), 0x410fd034U);
  EXPECT_EQ(LoadLe32(record.at(kCpuidLeaf0Offset + 4)), 0x410fd082U);
  EXPECT_EQ(LoadLe32(record.at(kCpuidLeaf0Offset + 8)), 0U);
  EXPECT_EQ(LoadLe32(record.at(kCpuidLeaf1Offset)), 0U);
  EXPECT_EQ(VmProbe(LinuxPlatform(FixtureRoot("arm64-server-vm")).Cpu()), kVmKvm);
}

// The live machine: under qemu-user sysfs has no MIDR files, so the MRS
// answer (HWCAP_CPUID) is what fills the field.
TEST(Arm64ProcessorFacts, LiveMachineHasAMidr) {
  LinuxPlatform platform("/");
  EXPECT_NE(platform.Cpu().Read(0).eax, 0U);
}
#endif

}  // namespace
}  // namespace machprint
