/*
 * Checks that VmProbe turns CPUID leaves into the right hypervisor code. Each row of a table of
 * dumps is wrapped in a RecordedCpuid, probed, and its answer compared with the code the row
 * expects. The other tests cover the codes themselves, the dumps that LeavesIndicating builds for
 * the platform fakes, and repeated answers on the processor running the test. Every row except
 * NoCpuid is built from kLeaf0 and one of the two leaf 1 constants, so a change to those reaches
 * almost the whole table.
 */
#include "collectors/vm_probe.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <string>

#include "base/little_endian.h"
#include "testlib/fake_cpu.h"

namespace machprint {
namespace {

using testing::LeavesIndicating;
using testing::RecordedCpuid;

// The vendor leaf for a 12-byte signature: EBX, ECX, EDX spell it in order.
CpuidRegisters VendorLeaf(std::uint32_t maxLeaf, const char (&signature)[13]) {
  // The parameter type accepts only arrays of 13 chars, so a literal must have exactly 12
  // characters before its terminator. A shorter signature has to be padded by hand, as in
  // "KVMKVMKVM\0\0\0". The terminator itself is not copied.
  std::uint8_t bytes[12];
  std::memcpy(bytes, signature, 12);
  // Loading little-endian puts the first character in the lowest byte: "KVMK" becomes 0x4B4D564B,
  // the EBX value that the Kvm row writes out by hand.
  return CpuidRegisters{maxLeaf, LoadLe32(bytes), LoadLe32(bytes + 4), LoadLe32(bytes + 8)};
}

// Leaves 0 and 1 of a desktop processor, with and without the hypervisor bit.
const CpuidRegisters kLeaf0 = {0x16, 0x756E6547, 0x6C65746E, 0x49656E69};
// The two leaf 1 values differ only in bit 31 of ECX: clear in 0x7FFAFBBF, set in 0xFFFAFBBF. Keep
// the other registers equal, so that a different answer can come only from that bit.
const CpuidRegisters kLeaf1Metal = {0x000906EA, 0x00100800, 0x7FFAFBBF, 0xBFEBFBFF};
const CpuidRegisters kLeaf1Guest = {0x000906EA, 0x00100800, 0xFFFAFBBF, 0xBFEBFBFF};

// The name becomes part of the gtest name, so it must be unique within the table and hold only
// letters, digits and underscores. A dump may leave out leaves: NoCpuid has none at all, and
// EmptySignature has the hypervisor bit but no leaf 0x40000000.
struct ProbeRow {
  const char* name;
  std::map<std::uint32_t, CpuidRegisters> dump;
  std::uint8_t expected;
};

class VmProbeTest : public ::testing::TestWithParam<ProbeRow> {};

TEST_P(VmProbeTest, NamesTheHypervisor) {
  const RecordedCpuid cpuid(GetParam().dump);
  EXPECT_EQ(VmProbe(cpuid), GetParam().expected);
  // The same object is probed again, so an answer that depended on state left by the first call
  // would show here.
  EXPECT_EQ(VmProbe(cpuid), GetParam().expected) << "not deterministic";
}

// The two full Hyper-V rows differ only in bit 0 of EBX in leaf 0x40000003: 0x002BB9FE is a guest,
// while 0x002BB9FF is the root partition, which counts as kVmNone although its hypervisor bit is
// set.
INSTANTIATE_TEST_SUITE_P(
    RecordedDumps, VmProbeTest,
    ::testing::Values(
        ProbeRow{"BareMetal", {{0, kLeaf0}, {1, kLeaf1Metal}}, kVmNone}, ProbeRow{"NoCpuid", {}, kVmNone},
        ProbeRow{"HypervisorBitClearWithVendorLeaf",
                 {{0, kLeaf0}, {1, kLeaf1Metal}, {0x40000000, VendorLeaf(0x40000001, "KVMKVMKVM\0\0\0")}},
                 kVmNone},
        // Byte order pinned by hand: "KVMK" "VMKV" "M\0\0\0".
        ProbeRow{"Kvm",
                 {{0, kLeaf0}, {1, kLeaf1Guest}, {0x40000000, {0x40000001, 0x4B4D564B, 0x564B4D56, 0x0000004D}}},
                 kVmKvm},
        // "VMwa" "reVM" "ware".
        ProbeRow{"Vmware",
                 {{0, kLeaf0}, {1, kLeaf1Guest}, {0x40000000, {0x40000010, 0x61774D56, 0x4D566572, 0x65726177}}},
                 kVmVmware},
        ProbeRow{"HyperVGuest",
                 {{0, kLeaf0},
                  {1, kLeaf1Guest},
                  {0x40000000, VendorLeaf(0x4000000B, "Microsoft Hv")},
                  {0x40000003, {0x00003FFF, 0x002BB9FE, 0x00000002, 0x000E77B6}}},
                 kVmHyperV},
        ProbeRow{"HyperVRootPartition",
                 {{0, kLeaf0},
                  {1, kLeaf1Guest},
                  {0x40000000, VendorLeaf(0x4000000B, "Microsoft Hv")},
                  {0x40000003, {0x00003FFF, 0x002BB9FF, 0x00000002, 0x000E77B6}}},
                 kVmNone},
        // A hypervisor that does not offer leaf 0x40000003: its EBX there
        // means nothing, so the guest stays a guest.
        ProbeRow{"HyperVWithoutFeatureLeaf",
                 {{0, kLeaf0},
                  {1, kLeaf1Guest},
                  {0x40000000, VendorLeaf(0x40000001, "Microsoft Hv")},
                  {0x40000003, {0, 1, 0, 0}}},
                 kVmHyperV},
        ProbeRow{"Xen", {{0, kLeaf0}, {1, kLeaf1Guest}, {0x40000000, VendorLeaf(0x40000005, "XenVMMXenVMM")}}, kVmXen},
        ProbeRow{"VirtualBox",
                 {{0, kLeaf0}, {1, kLeaf1Guest}, {0x40000000, VendorLeaf(0x40000006, "VBoxVBoxVBox")}},
                 kVmVirtualBox},
        ProbeRow{"QemuTcg",
                 {{0, kLeaf0}, {1, kLeaf1Guest}, {0x40000000, VendorLeaf(0x40000001, "TCGTCGTCGTCG")}},
                 kVmQemuTcg},
        ProbeRow{"Parallels",
                 {{0, kLeaf0}, {1, kLeaf1Guest}, {0x40000000, VendorLeaf(0x40000001, " lrpepyh  vr")}},
                 kVmParallels},
        ProbeRow{"ParallelsHyperv",
                 {{0, kLeaf0}, {1, kLeaf1Guest}, {0x40000000, VendorLeaf(0x40000001, "prl hyperv  ")}},
                 kVmParallels},
        ProbeRow{
            "Bhyve", {{0, kLeaf0}, {1, kLeaf1Guest}, {0x40000000, VendorLeaf(0x40000001, "bhyve bhyve ")}}, kVmBhyve},
        ProbeRow{"BhyveUpper",
                 {{0, kLeaf0}, {1, kLeaf1Guest}, {0x40000000, VendorLeaf(0x40000001, "BHyVE BHyVE ")}},
                 kVmBhyve},
        ProbeRow{
            "Acrn", {{0, kLeaf0}, {1, kLeaf1Guest}, {0x40000000, VendorLeaf(0x40000001, "ACRNACRNACRN")}}, kVmAcrn},
        ProbeRow{"UnknownHypervisor",
                 {{0, kLeaf0}, {1, kLeaf1Guest}, {0x40000000, VendorLeaf(0x40000001, "SomeNewHyprv")}},
                 kVmUnknownHypervisor},
        ProbeRow{"EmptySignature", {{0, kLeaf0}, {1, kLeaf1Guest}}, kVmUnknownHypervisor},
        // Almost KVM: the padding must be zero bytes, not blanks.
        ProbeRow{"KvmSignatureWithBlanks",
                 {{0, kLeaf0}, {1, kLeaf1Guest}, {0x40000000, VendorLeaf(0x40000001, "KVMKVMKVM   ")}},
                 kVmUnknownHypervisor}),
    [](const ::testing::TestParamInfo<ProbeRow>& info) { return std::string(info.param.name); });

TEST(VmProbe, CodesAreDistinctAndNonzero) {
  // The list is kept by hand: a new code is checked only once it is added here.
  const std::uint8_t codes[] = {kVmUnknownHypervisor, kVmKvm,     kVmVmware,    kVmHyperV, kVmXen,
                                kVmVirtualBox,        kVmQemuTcg, kVmParallels, kVmBhyve,  kVmAcrn};
  for (std::size_t i = 0; i < std::size(codes); ++i) {
    EXPECT_NE(codes[i], kVmNone);
    // Starting at i + 1 compares each pair once and never a code with itself.
    for (std::size_t j = i + 1; j < std::size(codes); ++j) EXPECT_NE(codes[i], codes[j]);
  }
}

// The fakes' dumps for a chosen indicator, which the platform fakes of the
// other tests rely on, give that indicator and keep what the record keeps.
TEST(VmProbe, GivesTheIndicatorOfTheFakesDumps) {
  // The base already has the hypervisor bit set, so for kVmNone the fake has to give a dump that
  // still probes as no hypervisor.
  const std::map<std::uint32_t, CpuidRegisters> guest = {{0, kLeaf0}, {1, kLeaf1Guest}};
  // The loop steps through the numeric values from kVmNone to kVmAcrn, so it covers all the codes
  // only while they are contiguous and kVmAcrn is the highest.
  for (std::uint8_t code = kVmNone; code <= kVmAcrn; ++code) {
    SCOPED_TRACE(static_cast<int>(code));
    const auto leaves = LeavesIndicating(code, guest);
    EXPECT_EQ(VmProbe(RecordedCpuid(leaves)), code);
    EXPECT_EQ(leaves.at(1).eax, kLeaf1Guest.eax);
    // Leaf 0 is compared for kVmNone only; for the other codes the test asks just that EAX of leaf
    // 1 is unchanged.
    if (code == kVmNone) {
      EXPECT_EQ(leaves.at(0).eax, kLeaf0.eax);
      EXPECT_EQ(leaves.at(0).ebx, kLeaf0.ebx);
    }
  }
  // An empty base must work too: the fake has to supply by itself whatever leaves the probe needs.
  EXPECT_EQ(VmProbe(RecordedCpuid(LeavesIndicating(kVmKvm, {}))), kVmKvm);
}

// The processor running the test is unknown, so no particular code is expected, only that eight
// further calls repeat the first answer.
TEST(VmProbe, ThisProcessorGivesTheSameAnswerEveryTime) {
  const ProcessorCpuid cpuid;
  const std::uint8_t first = VmProbe(cpuid);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(VmProbe(cpuid), first);
}

}  // namespace
}  // namespace machprint
